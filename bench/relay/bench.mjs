// One sender and ten websocket receivers exchanging live states of about 2 KiB, measured against
// our relay and against the reference Socket.IO server in one run: latency p50/p99 at a steady
// rate, and the highest rate every receiver keeps up with without loss. Prints both and the ratios
// (targets: p99 latency at most 0.7x the reference, sustained rate at least 1.5x).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { connect } from "./lean_client.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const build = process.env.VESPERON_BUILD_DIR ?? path.join(root, "build", process.env.VESPERON_PRESET ?? "release");
const SECRET = "relay-bench-secret";
const RECEIVERS = 10;
const WORKERS = 5;
const PAYLOAD = "x".repeat(2000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitListening(child) {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (\d+)/.exec(out);
      if (match) resolve(Number(match[1]));
    });
    child.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function startOurs() {
  const conformance = path.join(build, "tests/conformance/socketio_conformance");
  if (!existsSync(conformance)) throw new Error(`build ${conformance} first`);
  const token = execFileSync(conformance, ["--relay-secret", SECRET, "--mint-token", "1"]).toString().trim();
  const program = process.env.VESPERON_BIN ?? path.join(build, "src/launcher/vesperon");
  if (!existsSync(program)) throw new Error(`build ${program} first`);
  const port = await freePort();
  const folder = mkdtempSync(path.join(os.tmpdir(), "vesperon-bench-"));
  const child = spawn(program, [], {
    stdio: ["ignore", "ignore", "inherit"],
    env: {
      ...process.env,
      VESPERON_NO_BROWSER: "1",
      VESPERON_HTTP_PORT: String(port),
      VESPERON_HTTPS_PORT: String(await freePort()),
      VESPERON_LIBRARY_DIR: path.join(folder, "Library"),
      VESPERON_INSTALL_ROOT: path.join(folder, "install"),
      SECRET_KEY: SECRET,
    },
  });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    try {
      const response = await fetch(`${url}/socket.io/?EIO=4&transport=polling`);
      if (response.status === 200) {
        return { name: "vesperon", url, token, stop: () => (child.kill(), rmSync(folder, { recursive: true, force: true })) };
      }
    } catch {}
    await sleep(100);
  }
  child.kill();
  rmSync(folder, { recursive: true, force: true });
  throw new Error(`${program} did not answer on ${url}/socket.io/`);
}

async function startReference() {
  const token = "reference-token";
  const child = spawn(process.execPath, [path.join(here, "reference_server.mjs"), token], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await waitListening(child);
  return { name: "reference (npm socket.io 4)", url: `http://127.0.0.1:${port}`, token, stop: () => child.kill() };
}

async function connectAll(server) {
  const workers = [];
  for (let i = 0; i < WORKERS; i++) {
    const worker = new Worker(path.join(here, "receiver_worker.mjs"), {
      workerData: { url: server.url, token: server.token, count: RECEIVERS / WORKERS },
    });
    await new Promise((resolve) => worker.once("message", resolve));
    workers.push(worker);
  }
  const sender = await connect(server.url, server.token, () => {});
  return { workers, sender };
}

async function report(workers, run) {
  const answers = await Promise.all(
    workers.map(
      (worker) =>
        new Promise((resolve) => {
          const listener = (message) => {
            if (message.type === "report" && message.run === run) {
              worker.off("message", listener);
              resolve(message);
            }
          };
          worker.on("message", listener);
          worker.postMessage({ type: "report", run });
        }),
    ),
  );
  return { count: answers.reduce((sum, a) => sum + a.count, 0), latencies: answers.flatMap((a) => a.latencies) };
}

const LADDER = (process.env.RELAY_BENCH_RATES ?? "500,1000,2000,3000,4000,5000,6000,7000,8000,10000,12000,14000,16000,20000,24000,28000,32000")
  .split(",")
  .map(Number);
let runs = 0;
// Sends `rate` live states a second for `seconds`, then waits for the receivers to drain.
async function burst({ sender, workers }, rate, seconds) {
  const run = ++runs;
  const total = Math.round(rate * seconds);
  const started = process.hrtime.bigint();
  let sent = 0;
  while (sent < total) {
    const due = Math.min(total, Math.floor((Number(process.hrtime.bigint() - started) / 1e9) * rate) + 1);
    for (; sent < due; sent++) {
      const sentAt = Number(process.hrtime.bigint() / 1000n);
      sender.emit(`42["vesperon_live_state",{"updatedAt":${Date.now()},"run":${run},"seq":${sent},"sentAt":${sentAt},"slide":"${PAYLOAD}"}]`);
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
  const expected = total * RECEIVERS;
  let result = await report(workers, run);
  for (let waited = 0; result.count < expected && waited < 1500; waited += 50) {
    await sleep(50);
    result = await report(workers, run);
  }
  const sorted = result.latencies.sort((a, b) => a - b);
  const at = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] / 1000 : NaN);
  return { complete: result.count === expected, received: result.count, expected, p50: at(0.5), p99: at(0.99) };
}

async function measure(server) {
  const clients = await connectAll(server);
  await burst(clients, 200, 0.5); // warm-up
  const steady = await burst(clients, 500, 3);
  let sustained = 0;
  for (const rate of LADDER) {
    const result = await burst(clients, rate, 1.5);
    if (process.env.RELAY_BENCH_VERBOSE) {
      console.log(`  ${server.name} at ${rate}/s: ${result.received}/${result.expected} delivered, p50 ${result.p50} ms, p99 ${result.p99} ms`);
    }
    // Without loss and without falling behind: everything arrived, and the slowest copies were
    // not left queuing for longer than a quarter of a second.
    if (!result.complete || result.p99 > 250) break;
    sustained = rate;
  }
  clients.sender.close();
  for (const worker of clients.workers) worker.postMessage({ type: "close" });
  return { ...steady, sustained };
}

// The machine may be shared and loaded: both servers are measured in turn, several rounds, and the
// ratios are taken from the medians.
const ROUNDS = Math.max(1, Number(process.env.RELAY_BENCH_ROUNDS ?? 5));
// For looking into one server at one load: RELAY_BENCH_ONLY=ours|reference, RELAY_BENCH_RATES=16000,16000
const ONLY = process.env.RELAY_BENCH_ONLY;
const results = { ours: [], reference: [] };
let names = {};
for (let round = 1; round <= ROUNDS; round++) {
  for (const [key, start] of [["ours", startOurs], ["reference", startReference]].filter(([key]) => !ONLY || key === ONLY)) {
    const server = await start();
    try {
      const result = await measure(server);
      results[key].push(result);
      names[key] = server.name;
      console.log(
        `round ${round}, ${server.name}: latency p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms at 500/s` +
          ` (${result.received}/${result.expected} delivered); sustained ${result.sustained} states/s to ${RECEIVERS} receivers`,
      );
    } finally {
      server.stop();
    }
  }
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const summary = {};
if (ONLY) process.exit(0);
for (const key of ["ours", "reference"]) {
  summary[key] = Object.fromEntries(["p50", "p99", "sustained"].map((field) => [field, median(results[key].map((r) => r[field]))]));
  console.log(
    `median of ${ROUNDS}, ${names[key]}: p50 ${summary[key].p50.toFixed(2)} ms, p99 ${summary[key].p99.toFixed(2)} ms,` +
      ` sustained ${summary[key].sustained} states/s`,
  );
}
const { ours, reference } = summary;
console.log(`p99 latency ratio (ours/reference): ${(ours.p99 / reference.p99).toFixed(2)} (target <= 0.70)`);
console.log(`p50 latency ratio (ours/reference): ${(ours.p50 / reference.p50).toFixed(2)}`);
console.log(`sustained rate ratio (ours/reference): ${(ours.sustained / reference.sustained).toFixed(2)} (target >= 1.50)`);
process.exit(0);
