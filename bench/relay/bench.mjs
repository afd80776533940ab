// The relay against the reference Socket.IO server (npm socket.io 4 running the same live-state
// rule), at 10 receivers (500 states/s) and at 200 receivers (100 states/s), states of about
// 2 KiB. The server runs pinned to its own cores; one sender process and several receiver
// processes run pinned to the other cores, so no client process is the ceiling of what is
// measured. Per scenario and server: latency p50/p99 at the steady rate, the server's CPU over
// that phase (from /proc/<pid>/stat), and the highest rate of a ladder that every receiver keeps
// up with without loss. Rounds alternate (ours, reference, ours, ...); the ratios are taken from
// the medians. Targets: p99 at most 0.7x the reference, sustained rate at least 2x.
//
// RELAY_BENCH_ROUNDS (5), RELAY_BENCH_SCENARIOS ("10,200"), RELAY_BENCH_ONLY (ours|reference),
// RELAY_BENCH_SERVER_CPUS ("0-3"), RELAY_BENCH_CLIENT_CPUS (the rest), RELAY_BENCH_VERBOSE.
import { execFileSync, fork, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const build = process.env.VESPERON_BUILD_DIR ?? path.join(root, "build", process.env.VESPERON_PRESET ?? "release");
const SECRET = "relay-bench-secret";
const PAYLOAD = 2000; // characters of the state's "slide" member; the whole frame is about 2 KiB
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SCENARIOS = {
  10: { receivers: 10, processes: 5, rate: 500, ceiling: 64000 },
  200: { receivers: 200, processes: 10, rate: 100, ceiling: 8000 },
};
const STEADY_SECONDS = 4;
const STEP_SECONDS = 1;
const STEP_FACTOR = 1.25;
// A step is kept up with when every copy arrived and the slowest were not left queuing for longer
// than a quarter of a second.
const STEP_P99_LIMIT_MS = 250;

const cpuCount = os.availableParallelism();
if (cpuCount < 4) throw new Error("the relay bench needs at least 4 cores (server and clients apart)");
const SERVER_CPUS = process.env.RELAY_BENCH_SERVER_CPUS ?? "0-3";
const CLIENT_CPUS = process.env.RELAY_BENCH_CLIENT_CPUS ?? `4-${cpuCount - 1}`;
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

function pinned(cpus, program, args, options) {
  return spawn("taskset", ["-c", cpus, program, ...args], options);
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Seconds of CPU the process has used (user and system, every thread).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

// Per thread: its name, CPU seconds so far and the core it last ran on (for the verbose report).
function threadTimes(pid) {
  const times = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      times.set(tid, { name, cpu: (Number(fields[11]) + Number(fields[12])) / CLK_TCK, core: Number(fields[36]) });
    } catch {} // a thread that ended meanwhile
  }
  return times;
}

// The threads that used at least 2 % of a core between two readings, busiest first.
function busyThreads(before, after, seconds) {
  return [...after]
    .map(([tid, t]) => ({ tid, ...t, share: (100 * (t.cpu - (before.get(tid)?.cpu ?? 0))) / seconds }))
    .filter((t) => t.share >= 2)
    .sort((a, b) => b.share - a.share)
    .map((t) => `${t.name}#${t.tid}@${t.core} ${t.share.toFixed(0)}%`)
    .join(", ");
}

function threadCount(pid) {
  const match = /^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return match ? Number(match[1]) : NaN;
}

async function startOurs() {
  const conformance = path.join(build, "tests/conformance/socketio_conformance");
  if (!existsSync(conformance)) throw new Error(`build ${conformance} first`);
  const token = execFileSync(conformance, ["--relay-secret", SECRET, "--mint-token", "1"]).toString().trim();
  const program = process.env.VESPERON_BIN ?? path.join(build, "src/launcher/vesperon");
  if (!existsSync(program)) throw new Error(`build ${program} first`);
  const port = await freePort();
  const folder = mkdtempSync(path.join(os.tmpdir(), "vesperon-bench-"));
  const child = pinned(SERVER_CPUS, program, [], {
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
  const stop = () => (child.kill(), rmSync(folder, { recursive: true, force: true }));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    try {
      const response = await fetch(`${url}/socket.io/?EIO=4&transport=polling`);
      if (response.status === 200) return { name: "vesperon", url, token, pid: child.pid, stop };
    } catch {}
    await sleep(100);
  }
  stop();
  throw new Error(`${program} did not answer on ${url}/socket.io/`);
}

async function startReference() {
  const token = "reference-token";
  const child = pinned(SERVER_CPUS, process.execPath, [path.join(here, "reference_server.mjs"), token], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (\d+)/.exec(out);
      if (match) resolve(Number(match[1]));
    });
    child.once("exit", (code) => reject(new Error(`reference server exited with ${code}`)));
  });
  return { name: "reference (npm socket.io 4)", url: `http://127.0.0.1:${port}`, token, pid: child.pid, stop: () => child.kill() };
}

// A client process (receiver or sender) pinned to the client cores, spoken to over IPC.
function startClient(script, args) {
  const child = fork(path.join(here, script), args, {
    execPath: "taskset",
    execArgv: ["-c", CLIENT_CPUS, process.execPath],
    stdio: ["ignore", "inherit", "inherit", "ipc"],
  });
  const waiting = new Map();
  child.on("message", (message) => {
    const key = `${message.type}:${message.run ?? ""}`;
    waiting.get(key)?.(message);
    waiting.delete(key);
  });
  const ready = new Promise((resolve, reject) => {
    waiting.set("ready:", resolve);
    child.once("exit", (code) => reject(new Error(`${script} exited with ${code}`)));
  });
  return {
    ready,
    ask(message, answerType) {
      return new Promise((resolve) => {
        waiting.set(`${answerType}:${message.run ?? ""}`, resolve);
        child.send(message);
      });
    },
    close: () => child.connected && child.send({ type: "close" }),
  };
}

async function connectAll(server, scenario) {
  const share = scenario.receivers / scenario.processes;
  const receivers = Array.from({ length: scenario.processes }, () =>
    startClient("receiver_process.mjs", [server.url, server.token, String(share)]),
  );
  await Promise.all(receivers.map((r) => r.ready));
  const sender = startClient("sender_process.mjs", [server.url, server.token]);
  await sender.ready;
  return { receivers, sender };
}

let runs = 0;
// Sends `rate` states a second for `seconds`, waits for the receivers to drain, gathers the latencies.
async function burst(clients, scenario, rate, seconds) {
  const run = ++runs;
  const { sent } = await clients.sender.ask({ type: "burst", run, rate, seconds, payload: PAYLOAD }, "sent");
  const expected = sent * scenario.receivers;
  const arrived = async () =>
    (await Promise.all(clients.receivers.map((r) => r.ask({ type: "count", run }, "count")))).reduce((s, a) => s + a.count, 0);
  let count = await arrived();
  for (let waited = 0; count < expected && waited < 1500; waited += 50) {
    await sleep(50);
    count = await arrived();
  }
  const reports = await Promise.all(clients.receivers.map((r) => r.ask({ type: "report", run }, "report")));
  const latencies = Float64Array.from(reports.flatMap((r) => r.latencies)).sort();
  const at = (q) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] / 1000 : NaN);
  const received = reports.reduce((sum, r) => sum + r.count, 0);
  return { complete: received === expected, received, expected, p50: at(0.5), p99: at(0.99) };
}

async function measure(server, scenario) {
  const clients = await connectAll(server, scenario);
  try {
    await burst(clients, scenario, scenario.rate, 0.5); // warm-up
    const wallStart = process.hrtime.bigint();
    const cpuStart = cpuSeconds(server.pid);
    const threadsStart = process.env.RELAY_BENCH_VERBOSE ? threadTimes(server.pid) : null;
    const steady = await burst(clients, scenario, scenario.rate, STEADY_SECONDS);
    const wall = Number(process.hrtime.bigint() - wallStart) / 1e9;
    const cpu = (100 * (cpuSeconds(server.pid) - cpuStart)) / wall;
    if (threadsStart) {
      const now = threadTimes(server.pid);
      const names = {};
      for (const t of now.values()) names[t.name] = (names[t.name] ?? 0) + 1;
      console.log(`    ${server.name} threads at ${scenario.rate}/s: ${busyThreads(threadsStart, now, wall)}; by name ${JSON.stringify(names)}`);
    }
    const threads = threadCount(server.pid);
    let sustained = 0;
    // A step is tried twice before the ladder ends: on a shared machine one stall of somebody
    // else's would otherwise end either server's ladder early.
    ladder: for (let rate = scenario.rate; rate <= scenario.ceiling; rate = Math.round(rate * STEP_FACTOR)) {
      for (let attempt = 1; ; attempt++) {
        const result = await burst(clients, scenario, rate, STEP_SECONDS);
        if (process.env.RELAY_BENCH_VERBOSE) {
          console.log(`    ${server.name} at ${rate}/s: ${result.received}/${result.expected}, p50 ${result.p50} ms, p99 ${result.p99} ms`);
        }
        if (result.complete && result.p99 <= STEP_P99_LIMIT_MS) break;
        if (attempt === 2) break ladder;
        await sleep(500);
      }
      sustained = rate;
    }
    return { ...steady, cpu, threads, sustained };
  } finally {
    clients.sender.close();
    for (const receiver of clients.receivers) receiver.close();
    await sleep(300);
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const ROUNDS = Math.max(1, Number(process.env.RELAY_BENCH_ROUNDS ?? 5));
const ONLY = process.env.RELAY_BENCH_ONLY;
const chosen = (process.env.RELAY_BENCH_SCENARIOS ?? "10,200").split(",").map((key) => [key, SCENARIOS[key]]);
const servers = [["ours", startOurs], ["reference", startReference]].filter(([key]) => !ONLY || key === ONLY);
console.log(`server on cores ${SERVER_CPUS}, sender and receivers on cores ${CLIENT_CPUS}; ${ROUNDS} rounds`);
const results = {};
// A server that delivered nothing at the steady rate (every connection closed, say) has no latency to
// speak of.
const delivered = (row) => row.received > 0;
for (let round = 1; round <= ROUNDS; round++) {
  for (const [scenarioKey, scenario] of chosen) {
    for (const [key, start] of servers) {
      const server = await start();
      try {
        const load = os.loadavg()[0];
        const result = { ...(await measure(server, scenario)), load };
        ((results[scenarioKey] ??= {})[key] ??= []).push(result);
        console.log(
          `round ${round}, ${scenario.receivers} receivers, ${server.name}: p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms` +
            ` at ${scenario.rate}/s (${result.received}/${result.expected}), server CPU ${result.cpu.toFixed(0)}%,` +
            ` ${result.threads} threads; sustained ${result.sustained}/s; load ${load.toFixed(1)}` +
            (delivered(result) ? "" : " -- FAILED: delivered nothing"),
        );
      } finally {
        server.stop();
      }
    }
  }
}
if (ONLY) process.exit(0);
// A round in which a server delivered nothing at the steady rate (every connection closed, say)
// has no latency to speak of: it is reported as a failure and left out of the medians, and a
// server with no round left gets no ratio at all rather than one made of NaN or zero.
let failed = false;
for (const [scenarioKey, scenario] of chosen) {
  const summary = {};
  console.log(`== ${scenario.receivers} receivers, ${scenario.rate} states/s of about 2 KiB (medians of ${ROUNDS} rounds)`);
  for (const key of ["ours", "reference"]) {
    const all = results[scenarioKey][key];
    const rows = all.filter(delivered);
    if (rows.length < all.length) {
      console.log(`  FAILED: ${key} delivered nothing in ${all.length - rows.length} of ${all.length} rounds (left out of the medians)`);
    }
    if (!rows.length) continue;
    summary[key] = Object.fromEntries(["p50", "p99", "sustained", "cpu", "load"].map((f) => [f, median(rows.map((r) => r[f]))]));
    const s = summary[key];
    console.log(
      `  ${key}: p50 ${s.p50.toFixed(2)} ms, p99 ${s.p99.toFixed(2)} ms, server CPU ${s.cpu.toFixed(0)}%,` +
        ` sustained ${s.sustained} states/s (load ${s.load.toFixed(1)})`,
    );
  }
  const { ours, reference } = summary;
  if (!ours || !reference) {
    console.log(`  FAILED: no ratio: ${!ours ? "ours" : "the reference"} delivered nothing in every round`);
    failed = true;
    continue;
  }
  console.log(`  p99 ratio (ours/reference): ${(ours.p99 / reference.p99).toFixed(2)} (target <= 0.70)`);
  console.log(`  p50 ratio (ours/reference): ${(ours.p50 / reference.p50).toFixed(2)}`);
  console.log(`  CPU ratio at the steady rate (ours/reference): ${(ours.cpu / reference.cpu).toFixed(2)}`);
  console.log(`  sustained ratio (ours/reference): ${(ours.sustained / reference.sustained).toFixed(2)} (target >= 2.00)`);
}
process.exit(failed ? 1 : 0);
