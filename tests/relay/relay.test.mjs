// The live relay as the browser pages use it, through the unmodified Socket.IO client.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { PING_INTERVAL, PING_TIMEOUT, closeAll, connect, names, pairingKey, received, signedInCookies, sleep, startRelay } from "./helpers.mjs";

const SENTINEL = { sentinel: true };
// Each test has users of its own, so replays of an earlier test's state cannot interfere.
let lastUser = 100;
const newUser = () => ++lastUser;

describe("live relay", () => {
  let server;
  before(async () => {
    server = await startRelay();
  });
  after(async () => {
    await server?.stop();
  });

  test("each transport stays connected through several heartbeats", async () => {
    const open = await (await fetch(`${server.url}/socket.io/?EIO=4&transport=polling`)).text();
    const { pingInterval, pingTimeout } = JSON.parse(open.substring(1));
    assert.deepEqual([pingInterval, pingTimeout], [PING_INTERVAL, PING_TIMEOUT]); // the heartbeats are real
    const kinds = { polling: ["polling"], websocket: ["websocket"], upgrading: ["polling", "websocket"] };
    const sockets = {};
    for (const [name, transports] of Object.entries(kinds)) sockets[name] = await connect(server.url, { transports });
    const drops = [];
    for (const [name, socket] of Object.entries(sockets)) socket.on("disconnect", (why) => drops.push(`${name}: ${why}`));
    await sleep(1500);
    assert.deepEqual(drops, []);
    assert.equal(sockets.polling.io.engine.transport.name, "polling");
    assert.equal(sockets.websocket.io.engine.transport.name, "websocket");
    assert.equal(sockets.upgrading.io.engine.transport.name, "websocket");
    closeAll(...Object.values(sockets));
  });

  test("a live state reaches the other clients on both transports, never the sender", async () => {
    const u = newUser();
    const studio = await connect(server.url, { user: u });
    const projector = await connect(server.url, { user: u, transports: ["polling"] });
    const stage = await connect(server.url, { user: u, transports: ["websocket"], tokenIn: "query" });
    const state = { updatedAt: 1700000000123, slide: { text: "Kudus, kudus, kudus", index: 2 }, ratio: 1.5 };
    studio.emit("vesperon_live_state", state);
    assert.deepEqual(await received(projector, "vesperon_live_state"), state);
    assert.deepEqual(await received(stage, "vesperon_live_state"), state);
    studio.emit("vesperon_remote_command", SENTINEL);
    await received(projector, "vesperon_remote_command");
    assert.ok(!names(studio).includes("vesperon_live_state"));
    closeAll(studio, projector, stage);
  });

  test("a late joiner gets connection_response, then the last live state", async () => {
    const u = newUser();
    const studio = await connect(server.url, { user: u });
    studio.emit("vesperon_live_state", { updatedAt: 2, scene: "late" });
    const witness = await connect(server.url, { user: u });
    await received(witness, "vesperon_live_state", { match: (s) => s.scene === "late" });
    const late = await connect(server.url, { user: u, transports: ["websocket"] });
    assert.deepEqual(await received(late, "vesperon_live_state"), { updatedAt: 2, scene: "late" });
    assert.deepEqual(late.events.slice(0, 2), [
      { event: "connection_response", args: [{ data: "Connected to server" }] },
      { event: "vesperon_live_state", args: [{ updatedAt: 2, scene: "late" }] },
    ]);
    closeAll(studio, witness, late);
  });

  test("playlist room events reach the members, the sender included", async () => {
    const u = newUser();
    const remote = await connect(server.url, { user: u });
    const output = await connect(server.url, { user: u, transports: ["websocket"] });
    const outsider = await connect(server.url, { user: u });
    remote.emit("join", { playlist_id: 7 });
    assert.deepEqual(await received(remote, "message"), { message: "Joined presentation" });
    output.emit("join", { playlist_id: "7" }); // the same room as 7
    await received(output, "message");
    remote.emit("next_slide", { playlist_id: 7 });
    remote.emit("go_to_slide", { playlist_id: "7", slide_index: 3 });
    remote.emit("show_song", { playlist_id: 7 });
    for (const member of [remote, output]) {
      assert.deepEqual(await received(member, "next_slide"), { message: "Next slide" });
      assert.deepEqual(await received(member, "go_to_slide"), { slide_index: 3 });
      assert.deepEqual(await received(member, "show_song"), { song_id: null });
    }
    outsider.emit("remote_probe_done"); // an unknown event: ignored, the connection stays
    await sleep(100);
    assert.ok(!names(outsider).includes("next_slide"));
    assert.ok(outsider.connected);
    closeAll(remote, output, outsider);
  });

  test("join without playlist_id and payloads that are not objects fail alone", async () => {
    const u = newUser();
    const client = await connect(server.url, { user: u });
    client.emit("join", {});
    client.emit("join", "7");
    client.emit("next_slide", 5);
    client.emit("join", { playlist_id: null });
    assert.deepEqual(await received(client, "message"), { message: "Joined presentation" });
    assert.equal(names(client).filter((name) => name === "message").length, 1);
    assert.ok(client.connected);
    closeAll(client);
  });

  test("orbicast joins: invalid codes and roles are refused, blanks are trimmed", async () => {
    const u = newUser();
    const guest = await connect(server.url); // a phone has no account: its pairing key is its credential
    const key = pairingKey("123456");
    const cases = [
      { code: "12345", role: "camera", key },
      { code: "1234567", role: "camera", key },
      { code: "12a456", role: "camera", key },
      { code: "123456", role: "viewer", key },
      "not an object",
    ];
    for (const payload of cases) {
      guest.events.length = 0;
      guest.emit("orbicast_join", payload);
      assert.deepEqual(await received(guest, "orbicast_error"), { message: "Kode pairing tidak valid." }, JSON.stringify(payload));
    }
    guest.events.length = 0;
    const receiver = await connect(server.url, { user: u });
    receiver.emit("orbicast_join", { code: " 424242 ", role: "receiver", key: pairingKey("424242") });
    await sleep(100);
    guest.emit("orbicast_join", { code: 424242, role: " camera ", key: pairingKey("424242") });
    assert.deepEqual(await received(receiver, "orbicast_peer"), { role: "camera", status: "joined" });
    // Signals: the code is not forwarded, a text signal is dropped, the sender gets nothing back.
    guest.emit("orbicast_signal", { code: "424242", key: pairingKey("424242"), signal: "offer" });
    guest.emit("orbicast_signal", { code: "424242", key: pairingKey("424242"), signal: { type: "offer", sdp: "v=0" } });
    assert.deepEqual(await received(receiver, "orbicast_signal"), { signal: { type: "offer", sdp: "v=0" } });
    assert.equal(names(receiver).filter((name) => name === "orbicast_signal").length, 1);
    assert.ok(!names(guest).includes("orbicast_peer") && !names(guest).includes("orbicast_error"));
    closeAll(guest, receiver);
  });

  test("orbicast pairing needs the code's key, a trusted receiver and a member sender", async () => {
    const code = "515151";
    const key = pairingKey(code);
    const studio = await connect(server.url, { user: newUser() });
    studio.emit("orbicast_join", { code, role: "receiver", key });
    const phone = await connect(server.url);
    const refusals = [
      { code, role: "camera" }, // no key
      { code, role: "camera", key: "" },
      { code, role: "camera", key: pairingKey("515152") }, // another code's key
      { code, role: "camera", key: pairingKey(code, "another-secret") }, // another installation's key
      { code, role: "camera", key: 12345 },
      { code, role: "receiver", key }, // an untrusted connection cannot be the Studio's side
    ];
    for (const payload of refusals) {
      phone.events.length = 0;
      phone.emit("orbicast_join", payload);
      assert.deepEqual(await received(phone, "orbicast_error"), { message: "Kode pairing tidak valid." }, JSON.stringify(payload));
    }
    // Signals from a connection outside the room, or without the key, are dropped.
    const outsider = await connect(server.url, { user: newUser() });
    outsider.emit("orbicast_signal", { code, key, signal: { from: "outsider" } });
    phone.emit("orbicast_signal", { code, key, signal: { from: "phone before joining" } });
    phone.emit("orbicast_join", { code, role: "camera", key });
    assert.deepEqual(await received(studio, "orbicast_peer"), { role: "camera", status: "joined" });
    phone.emit("orbicast_signal", { code, signal: { from: "phone without key" } });
    phone.emit("orbicast_signal", { code, key: pairingKey("515152"), signal: { from: "phone with a wrong key" } });
    phone.emit("orbicast_signal", { code, key, signal: { from: "phone" } });
    assert.deepEqual(await received(studio, "orbicast_signal"), { signal: { from: "phone" } });
    // The Studio's answer goes back to the phone only.
    studio.emit("orbicast_signal", { code, key, signal: { from: "studio" } });
    assert.deepEqual(await received(phone, "orbicast_signal"), { signal: { from: "studio" } });
    await sleep(150);
    const heard = studio.events.filter((e) => e.event === "orbicast_signal").map((e) => e.args[0].signal.from);
    assert.deepEqual(heard, ["phone"]);
    assert.ok(!outsider.events.some((e) => e.event === "orbicast_signal"));
    closeAll(studio, phone, outsider);
  });

  test("feed signals must be objects with a known type and a clientId", async () => {
    const u = newUser();
    const sender = await connect(server.url, { user: u });
    const viewer = await connect(server.url, { user: u });
    sender.emit("vesperon_feed_stream_signal", "offer");
    sender.emit("vesperon_feed_stream_signal", { type: "offer" });
    sender.emit("vesperon_feed_stream_signal", { type: "offer", clientId: "" });
    sender.emit("vesperon_feed_stream_signal", { type: "dance", clientId: "c1" });
    sender.emit("vesperon_feed_stream_signal", { type: "answer", clientId: "c1", sdp: "x" });
    assert.deepEqual(await received(viewer, "vesperon_feed_stream_signal"), { type: "answer", clientId: "c1", sdp: "x" });
    await sleep(50);
    assert.equal(names(viewer).filter((name) => name === "vesperon_feed_stream_signal").length, 1);
    closeAll(sender, viewer);
  });

  test("an untrusted client can neither move the projector nor watch it", async () => {
    const u = newUser();
    const projector = await connect(server.url, { user: u });
    const guest = await connect(server.url);
    const forged = await connect(server.url, { auth: { token: "eyJ1c2VyX2lkIjoxfQ.forged" } });
    for (const intruder of [guest, forged]) {
      intruder.emit("vesperon_live_state", { updatedAt: 9e12, hijacked: true });
      intruder.emit("vesperon_remote_command", { action: "black" });
      intruder.emit("join", { playlist_id: 7 });
    }
    const studio = await connect(server.url, { user: u });
    studio.emit("vesperon_live_state", { updatedAt: 3, scene: "real" });
    assert.deepEqual(await received(projector, "vesperon_live_state"), { updatedAt: 3, scene: "real" });
    assert.ok(!names(projector).includes("vesperon_remote_command"));
    for (const intruder of [guest, forged]) {
      assert.deepEqual(names(intruder), ["connection_response"]);
    }
    closeAll(projector, guest, forged, studio);
  });

  test("the signed-in session cookie of the desktop Studio makes a connection trusted", async () => {
    const cookie = await signedInCookies(server.url);
    assert.match(cookie, /session=/);
    const studio = await connect(server.url, { extraHeaders: { Cookie: cookie } });
    const projector = await connect(server.url, { user: 1, transports: ["websocket"] }); // the workspace account
    studio.emit("vesperon_live_state", { updatedAt: 8, from: "cookie" });
    assert.deepEqual(await received(projector, "vesperon_live_state", { match: (s) => s.from === "cookie" }), {
      updatedAt: 8,
      from: "cookie",
    });
    closeAll(studio, projector);
  });

  test("two accounts on one server never see each other's outputs", async () => {
    const u = newUser();
    const v = newUser();
    const churchA = await connect(server.url, { user: u });
    const churchB = await connect(server.url, { user: v });
    const otherA = await connect(server.url, { user: u });
    churchB.emit("vesperon_live_state", { updatedAt: 4, church: "B" });
    churchB.emit("join", { playlist_id: 7 });
    churchA.emit("join", { playlist_id: 7 });
    await received(churchA, "message");
    churchB.emit("next_slide", { playlist_id: 7 });
    await received(churchB, "next_slide");
    churchA.emit("vesperon_live_state", { updatedAt: 5, church: "A" });
    assert.deepEqual(await received(otherA, "vesperon_live_state"), { updatedAt: 5, church: "A" });
    assert.ok(!churchA.events.some((e) => e.event === "vesperon_live_state" || e.event === "next_slide"));
    const lateB = await connect(server.url, { user: v });
    assert.deepEqual(await received(lateB, "vesperon_live_state"), { updatedAt: 4, church: "B" });
    closeAll(churchA, churchB, otherA, lateB);
  });
});

describe("relay lifecycle", () => {
  test("a fresh server sends only connection_response", async () => {
    const u = newUser();
    const server = await startRelay();
    try {
      const client = await connect(server.url, { user: u });
      await received(client, "connection_response");
      await sleep(300);
      assert.deepEqual(names(client), ["connection_response"]);
      client.close();
    } finally {
      await server.stop();
    }
  });

  test("a client reconnects after the server restarts", async () => {
    const u = newUser();
    let server = await startRelay();
    const port = server.port;
    const client = await connect(server.url, {
      user: u,
      reconnection: true,
      reconnectionDelay: 100,
      reconnectionDelayMax: 300,
    });
    try {
      const reconnected = new Promise((resolve) => client.once("connect", resolve));
      await server.stop();
      server = await startRelay(port);
      let timer;
      const giveUp = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("no reconnect within 15 s")), 15000);
      });
      await Promise.race([reconnected, giveUp]).finally(() => clearTimeout(timer));
      assert.ok(client.connected);
      // And it is back in its user's audience on the new server.
      const studio = await connect(server.url, { user: u });
      studio.emit("vesperon_live_state", { updatedAt: 6, after: "restart" });
      assert.deepEqual(await received(client, "vesperon_live_state"), { updatedAt: 6, after: "restart" });
      studio.close();
    } finally {
      client.close();
      await server.stop();
    }
  });
});
