// What an attacker on the church's network can send to the relay without an account: nesting deep
// enough to overflow a recursive parser, messages over the announced maxPayload, binary packets
// that announce endless attachments, and joins of every pairing code. Each must cost the program
// no more than a fixed amount and end no one's connection but the sender's. Clients come from the
// machine's LAN address where it has one, since that is where such clients are.
import assert from "node:assert/strict";
import http from "node:http";
import { readFileSync } from "node:fs";
import os from "node:os";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";

import { closeAll, connect, outputToken, pairingKey, received, signedInCookies, sleep, startRelay } from "./helpers.mjs";

const DEEP = "[".repeat(100000) + "]".repeat(100000);
const MiB = 1024 * 1024;
// What the program may grow by across one flood; an unbounded program grows by several times this.
const RSS_MARGIN = 24 * MiB;
// How the program's refusal of an oversized websocket message reaches the peer: "message too big",
// or an abnormal closure when the reset for the message's unread rest overtakes that close frame.
// Never 1000: that is the engine's own close after it has read a message whole.
const REFUSED_WHILE_READ = [1009, 1006];

/** The first non-loopback IPv4 address of this machine, or nothing. */
function lanAddress() {
  for (const entries of Object.values(os.networkInterfaces())) {
    for (const entry of entries ?? []) if (entry.family === "IPv4" && !entry.internal) return entry.address;
  }
  return undefined;
}

function rss(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(match[1]) * 1024;
}

describe("hostile Socket.IO input", () => {
  let server;
  let target; // { address, host }: where clients connect and the Host they name
  let base;
  before(async () => {
    // Heartbeats longer than any test, so only the rules under test end a connection.
    server = await startRelay(undefined, { pingInterval: 60000, pingTimeout: 60000 });
    const lan = lanAddress();
    target = lan ? { address: lan, host: `${lan}:${server.port}` } : { address: "127.0.0.1", host: `192.168.1.50:${server.port}` };
    base = `http://${target.address}:${server.port}`;
  });
  after(async () => {
    await server?.stop();
  });

  /** One HTTP exchange with the program, naming target.host. */
  function request(method, path, body) {
    return new Promise((resolve, reject) => {
      const headers = { Host: target.host };
      if (body !== undefined) Object.assign(headers, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      const req = http.request({ host: target.address, port: server.port, method, path, headers }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      });
      req.setTimeout(5000, () => req.destroy(new Error(`${method} ${path} timed out`)));
      req.once("error", reject);
      req.end(body);
    });
  }

  /** The program is up and answers a new client at once. */
  async function assertServing() {
    assert.ok(server.alive(), "the program ended");
    const open = await request("GET", "/socket.io/?EIO=4&transport=polling");
    assert.equal(open.status, 200);
    assert.ok(open.text.startsWith("0"), open.text);
  }

  /** A raw websocket client; `inbox` keeps every text frame, `closed` resolves when the program ends it. */
  async function rawWebsocket(query = "") {
    const socket = new WebSocket(`ws://${target.address}:${server.port}/socket.io/?EIO=4&transport=websocket${query}`, {
      headers: { Host: target.host },
      maxPayload: 64 * MiB,
    });
    socket.inbox = [];
    socket.closed = new Promise((resolve) => socket.once("close", (code) => resolve(code)));
    socket.on("error", () => {}); // a refused send after the program closed is expected here
    socket.on("message", (data, binary) => !binary && socket.inbox.push(data.toString()));
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    await until(() => socket.inbox.some((m) => m.startsWith("0")), "the open packet");
    return socket;
  }

  async function until(check, what, timeout = 5000) {
    const deadline = Date.now() + timeout;
    while (!check()) {
      if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
      await sleep(10);
    }
  }

  async function joinNamespace(socket) {
    socket.send("40");
    await until(() => socket.inbox.some((m) => m.startsWith("40{")), "connect answer");
  }

  /** The close code once the program has ended the websocket within `timeout`, else false. */
  async function closedByProgram(socket, timeout = 5000) {
    return Promise.race([socket.closed, sleep(timeout).then(() => false)]);
  }

  /** A raw polling session: its sid and a POST. */
  async function rawPolling() {
    const open = await request("GET", "/socket.io/?EIO=4&transport=polling");
    const sid = JSON.parse(open.text.substring(1)).sid;
    const path = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
    return { path, post: (payload) => request("POST", path, payload), get: () => request("GET", path) };
  }

  test("deep nesting ends the sender's connection on both transports and in the connect auth", async () => {
    const receiver = await connect(base, { transports: ["websocket"], extraHeaders: { Host: target.host } });
    receiver.emit("orbicast_join", { code: "123456", role: "camera", key: pairingKey("123456") });
    const signal = `42["orbicast_signal",{"code":"123456","signal":{"a":${DEEP}}}]`;
    const cases = [
      { name: "an event over websocket", transport: "websocket", connectFirst: true, packet: signal },
      { name: "the connect auth over websocket", transport: "websocket", connectFirst: false, packet: `40{"token":${DEEP}}` },
      { name: "an event over polling", transport: "polling", connectFirst: true, packet: signal },
      { name: "the connect auth over polling", transport: "polling", connectFirst: false, packet: `40{"token":${DEEP}}` },
    ];
    for (const c of cases) {
      if (c.transport === "websocket") {
        const socket = await rawWebsocket();
        if (c.connectFirst) await joinNamespace(socket);
        socket.send(c.packet);
        assert.ok(await closedByProgram(socket), `${c.name}: the connection stayed open`);
      } else {
        const session = await rawPolling();
        if (c.connectFirst) {
          assert.equal((await session.post("40")).status, 200);
          assert.ok((await session.get()).text.startsWith("40{"), c.name);
        }
        await session.post(c.packet);
        const next = await session.get();
        // The session is gone: unknown, or answered with its close packet.
        assert.ok(next.status === 400 || next.text === "1", `${c.name}: the session lives on (${next.status} ${next.text})`);
      }
      await assertServing();
    }
    // The pairing room's receiver saw none of it and is still connected.
    await sleep(200);
    assert.ok(receiver.connected);
    assert.ok(!receiver.events.some((e) => e.event === "orbicast_signal"), JSON.stringify(receiver.events).slice(0, 200));
    closeAll(receiver);
  });

  test("a deep POST body to /output-state answers 400 and keeps the saved state", async () => {
    // The state is saved for a real account: the desktop's own, whose token the Studio carries.
    const cookie = await signedInCookies(server.url);
    const studio = await (await fetch(`${server.url}/studio`, { headers: { cookie } })).text();
    const token = /"output_token":"([^"]+)"/.exec(studio)[1];
    const path = `/output-state?token=${token}`;
    assert.equal((await request("POST", path, JSON.stringify({ updatedAt: 5, slide: "keep" }))).status, 200);
    const refused = await request("POST", path, `{"updatedAt":6,"a":${DEEP}}`);
    assert.equal(refused.status, 400, refused.text);
    assert.equal(JSON.parse(refused.text).ok, false);
    await assertServing();
    assert.deepEqual(JSON.parse((await request("GET", path)).text), { updatedAt: 5, slide: "keep" });
    assert.equal((await request("POST", path, JSON.stringify({ updatedAt: 7 }))).status, 200);
    assert.deepEqual(JSON.parse((await request("GET", path)).text), { updatedAt: 7 });
  });

  test("a websocket message over maxPayload is refused and reaches no one", async () => {
    const user = 802;
    const token = outputToken(user);
    const projector = await connect(base, { user, transports: ["websocket"], extraHeaders: { Host: target.host } });
    const open = await request("GET", "/socket.io/?EIO=4&transport=polling");
    const { maxPayload } = JSON.parse(open.text.substring(1));
    const big = await rawWebsocket(`&token=${token}`);
    await joinNamespace(big);
    const slide = "x".repeat(2 * 1000 * 1000);
    assert.ok(slide.length > maxPayload);
    big.send(`42["vesperon_live_state",{"updatedAt":1,"slide":"${slide}"}]`);
    const code = await closedByProgram(big);
    assert.ok(REFUSED_WHILE_READ.includes(code), `the 2 MB message was taken (${code})`);
    // A small state sent afterwards arrives; the big one never did, nor became the last state.
    const studio = await connect(base, { user, transports: ["websocket"], extraHeaders: { Host: target.host } });
    studio.emit("vesperon_live_state", { updatedAt: 2, slide: "small" });
    await received(projector, "vesperon_live_state");
    assert.deepEqual(
      projector.events.filter((e) => e.event === "vesperon_live_state").map((e) => e.args[0]),
      [{ updatedAt: 2, slide: "small" }],
    );
    const late = await connect(base, { user, transports: ["websocket"], extraHeaders: { Host: target.host } });
    assert.deepEqual(await received(late, "vesperon_live_state"), { updatedAt: 2, slide: "small" });
    closeAll(projector, studio, late);
    await assertServing();
  });

  /**
   * Sends `header` and then `frames` binary frames of `size` bytes on each of `connections` raw
   * websockets, and reads the program's RSS once all of it was either refused or taken (the
   * connections still open from the client's side). Returns the RSS and whether every one was closed.
   */
  async function attachmentFlood({ header, frames, size, connections }) {
    const sockets = await Promise.all(Array.from({ length: connections }, () => rawWebsocket()));
    await Promise.all(sockets.map(joinNamespace));
    const chunk = Buffer.alloc(size, 7);
    for (const socket of sockets) {
      socket.send(header);
      for (let i = 0; i < frames && socket.readyState === WebSocket.OPEN; i++) socket.send(chunk);
    }
    const closed = await Promise.all(sockets.map((socket) => closedByProgram(socket, 5000)));
    await sleep(300); // whatever the program still does with what it read settles
    const after = rss(server.pid);
    for (const socket of sockets) socket.terminate();
    return { after, closed: closed.every(Boolean) };
  }

  test("binary packets that announce endless attachments hold no more than one message each", async () => {
    const placeholders = (n) =>
      JSON.stringify(["vesperon_live_state", ...Array.from({ length: n }, (_, num) => ({ _placeholder: true, num }))]);
    const cases = [
      { name: "a million attachments announced", header: `451000000-${placeholders(1)}` },
      { name: "ten attachments of 256 KiB (over maxPayload together)", header: `4510-${placeholders(10)}` },
    ];
    await attachmentFlood({ header: cases[1].header, frames: 10, size: 256 * 1024, connections: 1 }); // warm-up
    for (const c of cases) {
      const before = rss(server.pid);
      const flood = await attachmentFlood({ header: c.header, frames: 100, size: 256 * 1024, connections: 4 });
      assert.ok(flood.closed, `${c.name}: a flooding connection was kept`);
      assert.ok(
        flood.after - before < RSS_MARGIN,
        `${c.name}: RSS grew by ${((flood.after - before) / MiB).toFixed(1)} MiB (100 MiB sent)`,
      );
      await assertServing();
    }
  });

  test("a sweep of pairing codes keeps sixteen rooms and hears only the newest", async () => {
    const sweep = async (first, count) => {
      const sweeper = await rawWebsocket();
      await joinNamespace(sweeper);
      // Keys as a Studio would hold them: the room bound must hold even for joins that are allowed.
      for (let n = first; n < first + count; n++)
        sweeper.send(`42["orbicast_join",{"code":"${n}","role":"camera","key":"${pairingKey(String(n))}"}]`);
      sweeper.send('42["orbicast_join",{"code":"x","role":"camera"}]'); // answered after all the others
      await until(() => sweeper.inbox.some((m) => m.startsWith('42["orbicast_error"')), "the sweep's end", 60000);
      return sweeper;
    };
    (await sweep(300000, 2000)).terminate(); // warm-up
    const before = rss(server.pid);
    const FIRST = 100000;
    const COUNT = 200000;
    const sweeper = await sweep(FIRST, COUNT);
    const grown = rss(server.pid) - before;
    assert.ok(grown < RSS_MARGIN, `RSS grew by ${(grown / MiB).toFixed(1)} MiB over ${COUNT} joins`);

    // A camera pairing with an early code reaches nobody; one with the newest code reaches the sweeper.
    const peers = () => sweeper.inbox.filter((m) => m.startsWith('42["orbicast_peer"'));
    const early = await connect(base, { transports: ["websocket"], extraHeaders: { Host: target.host } });
    early.emit("orbicast_join", { code: String(FIRST), role: "camera", key: pairingKey(String(FIRST)) });
    early.emit("orbicast_join", { code: "x", role: "camera" }); // its answer means the join above was handled
    await received(early, "orbicast_error");
    const newest = await connect(base, { transports: ["websocket"], extraHeaders: { Host: target.host } });
    newest.emit("orbicast_join", { code: String(FIRST + COUNT - 1), role: "camera", key: pairingKey(String(FIRST + COUNT - 1)) });
    await until(() => peers().length > 0, "orbicast_peer for the newest code");
    await sleep(100);
    assert.deepEqual(peers(), ['42["orbicast_peer",{"role":"camera","status":"joined"}]']);
    sweeper.terminate();
    closeAll(early, newest);
    await assertServing();
  });
});

describe("a maxPayload set for the relay", () => {
  let server;
  before(async () => {
    server = await startRelay(undefined, { pingInterval: 60000, pingTimeout: 60000, env: { VESPERON_SOCKETIO_MAX_PAYLOAD: "400000" } });
  });
  after(async () => {
    await server?.stop();
  });

  test("bounds websocket messages where they are read, below the server's default", async () => {
    const user = 803;
    const url = `ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&token=${outputToken(user)}`;
    const projector = await connect(server.url, { user, transports: ["websocket"] });
    const cases = [
      { size: 300 * 1000, relayed: true },
      { size: 600 * 1000, relayed: false },
    ];
    for (const c of cases) {
      const socket = new WebSocket(url);
      const closed = new Promise((resolve) => socket.once("close", (code) => resolve(code)));
      socket.on("error", () => {});
      await new Promise((resolve) => socket.on("message", (data) => data.toString().startsWith("0") && resolve()));
      socket.send("40");
      socket.send(`42["vesperon_live_state",{"updatedAt":${c.size},"slide":"${"x".repeat(c.size)}"}]`);
      if (c.relayed) {
        const state = await received(projector, "vesperon_live_state", { timeout: 5000, match: (s) => s.updatedAt === c.size });
        assert.equal(state.slide.length, c.size);
        socket.close();
      } else {
        const code = await Promise.race([closed, sleep(5000).then(() => "open")]);
        assert.ok(REFUSED_WHILE_READ.includes(code), `${c.size} bytes: ${code}`);
      }
    }
    await sleep(100);
    assert.deepEqual(
      projector.events.filter((e) => e.event === "vesperon_live_state").map((e) => e.args[0].updatedAt),
      [300 * 1000],
    );
    closeAll(projector);
  });
});
