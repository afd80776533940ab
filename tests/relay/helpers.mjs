// Starting servers and driving clients for the relay suite. Every server gets its own free port
// and temporary folders, so files of this suite may run in parallel.
import { spawn, execFileSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { io } from "socket.io-client";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");

export const PING_INTERVAL = 300;
export const PING_TIMEOUT = 200;
export const SECRET = "relay-suite-secret";

/** The program under test: VESPERON_BIN (scripts/test sets it), else the release build's. */
export function programBin() {
  return process.env.VESPERON_BIN ?? path.join(root, "build", "release", "src/launcher/vesperon");
}

/**
 * The protocol-only server, which the protocol tests drive and which mints output tokens: the one
 * built beside the program under test (VESPERON_CONFORMANCE_BIN overrides).
 */
export function conformanceBin() {
  const found =
    process.env.VESPERON_CONFORMANCE_BIN ??
    path.resolve(path.dirname(programBin()), "../../tests/conformance/socketio_conformance");
  if (!existsSync(found)) throw new Error(`socketio_conformance not built at ${found}`);
  return found;
}

export function outputToken(userId) {
  return execFileSync(conformanceBin(), ["--relay-secret", SECRET, "--mint-token", String(userId)]).toString().trim();
}

/** The pairing key the program derives for an Orbicast code from the suite's secret. */
export function pairingKey(code, secret = SECRET) {
  return createHmac("sha256", secret).update(`vesperon-orbicast-pairing-key:${code}`).digest().subarray(0, 16).toString("base64url");
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stopper(child, cleanup = () => {}) {
  return () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) {
        cleanup();
        return resolve();
      }
      child.once("exit", () => {
        cleanup();
        resolve();
      });
      child.kill("SIGTERM");
      setTimeout(() => child.exitCode === null && child.kill("SIGKILL"), 3000).unref();
    });
}

/** The protocol-only server; resolves once it listens. */
export async function startConformance(args = [], port = 0) {
  const child = spawn(conformanceBin(), ["--port", String(port), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const listening = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (\d+)/.exec(out);
      if (match) resolve(Number(match[1]));
    });
    child.once("exit", (code) => reject(new Error(`conformance server exited with ${code}`)));
  });
  return { port: listening, url: `http://127.0.0.1:${listening}`, stop: stopper(child) };
}

async function engineAnswers(url) {
  try {
    const response = await fetch(`${url}/socket.io/?EIO=4&transport=polling`, { signal: AbortSignal.timeout(1000) });
    return response.status === 200 && (await response.text()).startsWith("0");
  } catch {
    return false;
  }
}

/**
 * The relay: the real program, headless, on a free port (or `port`), with its own Library and
 * install root and the relay's heartbeat at PING_INTERVAL/PING_TIMEOUT unless given; `env` adds variables. Fails when the program is
 * missing, exits, or does not answer an Engine.IO handshake on /socket.io/ in time: a broken mount
 * must fail this suite, never be covered by another server.
 */
export async function startRelay(port, { pingInterval = PING_INTERVAL, pingTimeout = PING_TIMEOUT, env = {} } = {}) {
  port = port ?? (await freePort());
  const bin = programBin();
  if (!existsSync(bin)) throw new Error(`the program is not built at ${bin} (set VESPERON_BIN)`);
  const folder = mkdtempSync(path.join(os.tmpdir(), "vesperon-relay-"));
  const child = spawn(bin, [], {
    stdio: ["ignore", "ignore", "inherit"],
    env: {
      ...process.env,
      VESPERON_NO_BROWSER: "1",
      VESPERON_HTTP_PORT: String(port),
      VESPERON_HTTPS_PORT: String(await freePort()),
      VESPERON_LIBRARY_DIR: path.join(folder, "Library"),
      VESPERON_INSTALL_ROOT: path.join(folder, "install"),
      SECRET_KEY: SECRET,
      VESPERON_SOCKETIO_PING_INTERVAL_MS: String(pingInterval),
      VESPERON_SOCKETIO_PING_TIMEOUT_MS: String(pingTimeout),
      ...env,
    },
  });
  const url = `http://127.0.0.1:${port}`;
  const stop = stopper(child, () => rmSync(folder, { recursive: true, force: true }));
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline && child.exitCode === null) {
    if (await engineAnswers(url)) return { port, url, stop, pid: child.pid, alive: () => child.exitCode === null && child.signalCode === null };
    await sleep(100);
  }
  const exited = child.exitCode;
  await stop();
  throw new Error(
    exited === null
      ? `${bin} did not answer an Engine.IO handshake on ${url}/socket.io/ within 20 s`
      : `${bin} exited with ${exited} before answering on ${url}/socket.io/`,
  );
}

/**
 * A connected client that records every event in order. `user` makes it trusted through an output
 * token (in auth, or in the query with tokenIn: "query").
 */
export async function connect(url, { transports = ["polling", "websocket"], user, tokenIn = "auth", ...rest } = {}) {
  const options = { transports, forceNew: true, reconnection: false, autoConnect: false, ...rest };
  if (user !== undefined) {
    const token = outputToken(user);
    if (tokenIn === "query") options.query = { token };
    else options.auth = { token };
  }
  const socket = io(url, options);
  socket.events = [];
  socket.onAny((event, ...args) => socket.events.push({ event, args }));
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
    socket.connect();
  });
  return socket;
}

/** Waits until `socket` has received `event` (optionally matching) and returns its first argument. */
export async function received(socket, event, { timeout = 2000, match = () => true } = {}) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const found = socket.events.find((entry) => entry.event === event && match(entry.args[0]));
    if (found) return found.args[0];
    await sleep(10);
  }
  throw new Error(`no "${event}" within ${timeout} ms; got ${JSON.stringify(socket.events)}`);
}

export function names(socket) {
  return socket.events.map((entry) => entry.event);
}

export function closeAll(...sockets) {
  for (const socket of sockets) socket?.close();
}

/** The cookies a first page visit of the program sets (the desktop workspace sign-in). */
export async function signedInCookies(url) {
  const response = await fetch(`${url}/studio`, { redirect: "manual" });
  return response.headers.getSetCookie().map((cookie) => cookie.split(";")[0]).join("; ");
}

/**
 * A raw websocket receiver of the relay (no socket.io-client: its reading can be paused) that records
 * each live state it reads as `record(state)` gives it (the state's seq unless told); resolves once
 * the relay's connection_response has come.
 */
export async function rawReceiver(url, token, record = (state) => state.seq) {
  const socket = new WebSocket(`${url.replace("http", "ws")}/socket.io/?EIO=4&transport=websocket&token=${token}`);
  const seen = { states: [], closed: false, socket };
  socket.on("close", () => (seen.closed = true));
  socket.on("message", (data) => {
    const text = data.toString();
    if (text.startsWith("0")) socket.send("40");
    if (text.startsWith('42["vesperon_live_state"')) seen.states.push(record(JSON.parse(text.substring(2))[1]));
  });
  await new Promise((resolve, reject) => {
    socket.on("message", (data) => data.toString().startsWith('42["connection_response"') && resolve());
    socket.once("error", reject);
  });
  return seen;
}
