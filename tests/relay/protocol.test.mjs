// The wire protocol itself, checked packet by packet against the protocol-only server with the
// fixture handlers (heartbeat at 300/200 ms, connect time-out 1 s).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { io } from "socket.io-client";

import { PING_INTERVAL, PING_TIMEOUT, sleep, startConformance } from "./helpers.mjs";

let server;
let http;
let ws;
before(async () => {
  server = await startConformance([
    "--ping-interval", String(PING_INTERVAL), "--ping-timeout", String(PING_TIMEOUT), "--connect-timeout", "1000",
  ]);
  http = server.url;
  ws = server.url.replace("http", "ws");
});
after(async () => server?.stop());

function waitFor(socket, event) {
  return new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
}
// Frames can arrive several in one tick, so each socket buffers them from the start.
function connectWs(url, options) {
  const socket = new WebSocket(url, options);
  socket.inbox = [];
  socket.on("message", (data, isBinary) => {
    socket.inbox.push(isBinary ? new Uint8Array(data) : data.toString());
    socket.emit("inbox");
  });
  return socket;
}
async function nextMessage(socket, { skipPings = false } = {}) {
  while (true) {
    if (socket.inbox.length === 0) await waitFor(socket, "inbox");
    const message = socket.inbox.shift();
    if (skipPings && message === "2") {
      socket.send("3");
      continue;
    }
    return message;
  }
}
async function openPolling(path = "/socket.io/") {
  const response = await fetch(`${http}${path}?EIO=4&transport=polling`);
  return JSON.parse((await response.text()).substring(1)).sid;
}
async function openSocketIo() {
  const socket = connectWs(`${ws}/socket.io/?EIO=4&transport=websocket`);
  await nextMessage(socket); // Engine.IO open
  socket.send("40");
  await nextMessage(socket, { skipPings: true }); // CONNECT answer
  await nextMessage(socket, { skipPings: true }); // "auth" fixture
  return socket;
}

describe("Engine.IO", () => {
  test("polling handshake names exactly the five members, with CORS for the page's origin", async () => {
    const response = await fetch(`${http}/socket.io/?EIO=4&transport=polling`, { headers: { Origin: "http://phone.local" } });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get("access-control-allow-origin"), "http://phone.local");
    assert.equal(response.headers.get("access-control-allow-credentials"), "true");
    const body = await response.text();
    assert.equal(response.headers.get("content-length"), String(Buffer.byteLength(body)));
    assert.equal(body[0], "0");
    const open = JSON.parse(body.substring(1));
    assert.deepEqual(Object.keys(open), ["sid", "upgrades", "pingInterval", "pingTimeout", "maxPayload"]);
    assert.deepEqual(open.upgrades, ["websocket"]);
    assert.equal(open.pingInterval, PING_INTERVAL);
    assert.equal(open.pingTimeout, PING_TIMEOUT);
    assert.equal(open.maxPayload, 1000000);

    const preflight = await fetch(`${http}/socket.io/?EIO=4&transport=polling`, {
      method: "OPTIONS",
      headers: { Origin: "http://phone.local", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type" },
    });
    assert.ok(preflight.status === 204 || preflight.status === 200);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "http://phone.local");
    assert.match(preflight.headers.get("access-control-allow-methods"), /POST/);
  });

  test("bad handshakes get 400 with their error code", async () => {
    const cases = [
      ["GET", "transport=polling", 5],
      ["GET", "EIO=abc&transport=polling", 5],
      ["GET", "EIO=4", 0],
      ["GET", "EIO=4&transport=abc", 0],
      ["POST", "EIO=4&transport=polling", 2],
      ["PUT", "EIO=4&transport=polling", 2],
      ["GET", "EIO=4&transport=polling&sid=unknown", 1],
    ];
    for (const [method, query, code] of cases) {
      const response = await fetch(`${http}/socket.io/?${query}`, { method });
      assert.equal(response.status, 400, `${method} ${query}`);
      assert.equal((await response.json()).code, code, `${method} ${query}`);
    }
    for (const query of ["transport=websocket", "EIO=abc&transport=websocket", "EIO=4&transport=abc"]) {
      const socket = connectWs(`${ws}/socket.io/?${query}`);
      socket.on("error", () => {});
      await waitFor(socket, "close");
    }
  });

  test("websocket handshake: one packet per frame, no compression", async () => {
    const socket = connectWs(`${ws}/socket.io/?EIO=4&transport=websocket`, { perMessageDeflate: true });
    const open = await nextMessage(socket);
    assert.equal(socket.extensions, "");
    assert.deepEqual(JSON.parse(open.substring(1)).upgrades, []);
    socket.close();
  });

  test("heartbeat over polling, and close when no pong comes", async () => {
    const sid = await openPolling();
    for (let i = 0; i < 3; i++) {
      const poll = await fetch(`${http}/socket.io/?EIO=4&transport=polling&sid=${sid}`);
      assert.equal(await poll.text(), "2");
      const pong = await fetch(`${http}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body: "3" });
      assert.equal(pong.status, 200);
    }
    const quiet = await openPolling("/engine.io/");
    await sleep(PING_INTERVAL + PING_TIMEOUT + 300);
    assert.equal((await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${quiet}`)).status, 400);
  });

  test("a polling session without a pong is gone exactly pingInterval + pingTimeout after its handshake", async () => {
    // The engine suite's own check: no margin past the deadline, so a heartbeat that closes a tick
    // late answers the poll with the queued ping instead of 400.
    for (const path of ["/engine.io/", "/socket.io/"]) {
      const sid = await openPolling(path);
      await sleep(PING_INTERVAL + PING_TIMEOUT);
      const poll = await fetch(`${http}${path}?EIO=4&transport=polling&sid=${sid}`);
      assert.equal(poll.status, 400, path);
      assert.equal((await poll.json()).code, 1, path);
    }
  });

  test("heartbeat over websocket, and close when no pong comes", async () => {
    const socket = connectWs(`${ws}/engine.io/?EIO=4&transport=websocket`);
    await nextMessage(socket);
    for (let i = 0; i < 3; i++) {
      assert.equal(await nextMessage(socket), "2");
      socket.send("3");
    }
    await waitFor(socket, "close");
  });

  test("a client close answers the held GET with a noop; the sid is gone", async () => {
    const sid = await openPolling();
    const [poll] = await Promise.all([
      fetch(`${http}/socket.io/?EIO=4&transport=polling&sid=${sid}`),
      sleep(100).then(() => fetch(`${http}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body: "1" })),
    ]);
    assert.equal(await poll.text(), "6");
    assert.equal((await fetch(`${http}/socket.io/?EIO=4&transport=polling&sid=${sid}`)).status, 400);
  });

  test("a second concurrent GET closes the session; a POST over maxPayload gets 413", async () => {
    const sid = await openPolling("/engine.io/");
    const first = fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`);
    await sleep(100);
    const second = await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`);
    assert.equal(second.status, 400);
    await first;
    assert.equal((await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`)).status, 400);

    const big = await openPolling("/engine.io/");
    const response = await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${big}`, { method: "POST", body: "4" + "x".repeat(1000000) });
    assert.equal(response.status, 413);
  });

  test("polling batches text and base64 binary, Content-Length in bytes", async () => {
    const sid = await openPolling("/engine.io/");
    const post = await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body: "4héllo\x1ebAQID\x1e4€" });
    assert.equal(await post.text(), "ok");
    const poll = await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`);
    const body = await poll.text();
    assert.equal(body, "4héllo\x1ebAQID\x1e4€");
    assert.equal(poll.headers.get("content-length"), String(Buffer.byteLength(body)));
  });

  test("upgrade: probe, noop for the held GET, then polling is refused", async () => {
    const sid = await openPolling("/engine.io/");
    const held = fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`);
    await sleep(100);
    const socket = connectWs(`${ws}/engine.io/?EIO=4&transport=websocket&sid=${sid}`);
    await waitFor(socket, "open");
    socket.send("2probe");
    assert.equal(await nextMessage(socket), "3probe");
    assert.equal(await (await held).text(), "6");
    socket.send("5");
    socket.send("4after upgrade");
    assert.equal(await nextMessage(socket), "4after upgrade");
    socket.send(Uint8Array.from([1, 2, 3]));
    assert.deepEqual(await nextMessage(socket), Uint8Array.from([1, 2, 3]));
    assert.equal((await fetch(`${http}/engine.io/?EIO=4&transport=polling&sid=${sid}`)).status, 400);
    const again = connectWs(`${ws}/engine.io/?EIO=4&transport=websocket&sid=${sid}`);
    again.on("error", () => {});
    await waitFor(again, "close");
    socket.close();
  });
});

describe("Engine.IO with a heartbeat far off", () => {
  let slow;
  before(async () => {
    slow = await startConformance(["--ping-interval", "20000", "--ping-timeout", "20000"]);
  });
  after(async () => slow?.stop());

  test("a held GET whose client goes away ends its session at once, not at the heartbeat", async () => {
    // What a closed tab on polling leaves: the held request's connection drops, nothing more.
    for (const path of ["/engine.io/", "/socket.io/"]) {
      const sid = JSON.parse((await (await fetch(`${slow.url}${path}?EIO=4&transport=polling`)).text()).substring(1)).sid;
      const cut = new AbortController();
      const held = fetch(`${slow.url}${path}?EIO=4&transport=polling&sid=${sid}`, { signal: cut.signal }).catch(() => null);
      await sleep(100);
      cut.abort();
      await held;
      let status;
      for (let tries = 0; tries < 50; tries++) {
        await sleep(100);
        status = (await fetch(`${slow.url}${path}?EIO=4&transport=polling&sid=${sid}`, { method: "POST", body: "4x" })).status;
        if (status === 400) break;
      }
      assert.equal(status, 400, path);
    }
  });
});

describe("Socket.IO", () => {
  test("connect: a new sid, the auth object, other namespaces, unknown ones refused", async () => {
    const socket = connectWs(`${ws}/socket.io/?EIO=4&transport=websocket`);
    const open = JSON.parse((await nextMessage(socket, { skipPings: true })).substring(1));
    socket.send('40{"token":"123"}');
    const answer = await nextMessage(socket, { skipPings: true });
    assert.match(answer, /^40\{"sid":"[^"]+"\}$/);
    assert.notEqual(JSON.parse(answer.substring(2)).sid, open.sid);
    assert.equal(await nextMessage(socket, { skipPings: true }), '42["auth",{"token":"123"}]');
    socket.send("40/custom,");
    assert.match(await nextMessage(socket, { skipPings: true }), /^40\/custom,\{"sid":"[^"]+"\}$/);
    assert.equal(await nextMessage(socket, { skipPings: true }), '42/custom,["auth",{}]');
    socket.send("40/random");
    assert.equal(await nextMessage(socket, { skipPings: true }), '44/random,{"message":"Invalid namespace"}');
    socket.close();
  });

  test("no CONNECT within the connect time-out closes the connection", async () => {
    const socket = connectWs(`${ws}/socket.io/?EIO=4&transport=websocket`);
    const started = Date.now();
    socket.on("message", (data) => data.toString() === "2" && socket.send("3")); // heartbeats kept
    await waitFor(socket, "close");
    const lasted = Date.now() - started;
    assert.ok(lasted >= 900 && lasted < 3000, `closed after ${lasted} ms`);
  });

  test("disconnect from a namespace keeps the Engine.IO session", async () => {
    const socket = await openSocketIo();
    socket.send("41");
    assert.equal(await nextMessage(socket), "2"); // nothing is answered to the disconnect
    socket.send("3");
    socket.send("40");
    assert.match(await nextMessage(socket, { skipPings: true }), /^40\{"sid"/);
    socket.close();
  });

  test("events and acks keep arguments, key order, integers and binary", async () => {
    const socket = await openSocketIo();
    socket.send('42["message",1,"2",{"3":[true],"a":1.5,"b":-7}]');
    assert.equal(await nextMessage(socket, { skipPings: true }), '42["message-back",1,"2",{"3":[true],"a":1.5,"b":-7}]');
    socket.send('42456["message-with-ack",1,"2",{"3":[false]}]');
    assert.equal(await nextMessage(socket, { skipPings: true }), '43456[1,"2",{"3":[false]}]');
    socket.send('452-["message",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    socket.send(Uint8Array.from([1, 2, 3]));
    socket.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await nextMessage(socket, { skipPings: true }), '452-["message-back",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    assert.deepEqual(await nextMessage(socket, { skipPings: true }), Uint8Array.from([1, 2, 3]));
    assert.deepEqual(await nextMessage(socket, { skipPings: true }), Uint8Array.from([4, 5, 6]));
    socket.send('452-789["message-with-ack",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    socket.send(Uint8Array.from([1, 2, 3]));
    socket.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await nextMessage(socket, { skipPings: true }), '462-789[{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    socket.close();
  });

  test("invalid packets close the connection", async () => {
    for (const bad of ["4abc", "42{}", '42abc["message-with-ack",1,"2",{"3":[false]}]']) {
      const socket = await openSocketIo();
      socket.send(bad);
      await waitFor(socket, "close");
    }
  });

  test("the official client: acks from the server and binary round trips", async () => {
    const client = io(http, { transports: ["websocket"], forceNew: true, reconnection: false });
    const [auth] = await waitFor(client, "auth");
    assert.deepEqual(auth, {});
    const answer = await client.timeout(2000).emitWithAck("message-with-ack", { n: 1 }, Buffer.from([9, 8]));
    assert.deepEqual(answer, { n: 1 });
    client.emit("message", Buffer.from([1, 2, 3]), "x");
    const [bytes, text] = await waitFor(client, "message-back");
    assert.deepEqual([...bytes], [1, 2, 3]);
    assert.equal(text, "x");
    client.close();
  });
});
