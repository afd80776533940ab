// A projector that stops reading (its network gone, its tab frozen) must neither hold up the live
// state for the others nor make the program keep an ever-growing queue for it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closeAll, connect, outputToken, rawReceiver, received, sleep, startRelay } from "./helpers.mjs";

const USER = 900;
const STATES = 300;
const SLIDE = "x".repeat(200 * 1024); // 300 states of ~200 KiB: more than the program queues for one peer

let server;
before(async () => {
  // A heartbeat far longer than the test, so only the queue's bound can end the stalled connection.
  server = await startRelay(undefined, { pingInterval: 60000, pingTimeout: 60000 });
});
after(async () => {
  await server?.stop();
});

test("a receiver that stops reading is dropped; the sender and the other receivers keep pace", async () => {
  const token = outputToken(USER);
  const stalled = await rawReceiver(server.url, token);
  stalled.socket.pause(); // from now on it reads nothing
  const studio = await connect(server.url, { user: USER, transports: ["websocket"] });
  const projector = await connect(server.url, { user: USER, transports: ["websocket"] });

  // The studio stays a few states ahead of the projector, as a sender that waits for its outputs
  // would: so the projector is never itself so far behind that it would be dropped, and if the
  // stalled receiver held up the relay, the projector (and with it the studio) would stop here.
  let projected = -1;
  projector.on("vesperon_live_state", (state) => (projected = state.seq));
  const started = Date.now();
  for (let seq = 0; seq < STATES; seq++) {
    studio.emit("vesperon_live_state", { updatedAt: seq, seq, slide: SLIDE });
    while (seq - projected > 8 && Date.now() - started < 15000) await sleep(1);
  }
  await received(projector, "vesperon_live_state", { timeout: 20000, match: (state) => state.seq === STATES - 1 });
  const seqs = projector.events.filter((e) => e.event === "vesperon_live_state").map((e) => e.args[0].seq);
  assert.deepEqual(seqs, [...Array(STATES).keys()]); // all of them, in order
  assert.ok(Date.now() - started < 15000, `the projector took ${Date.now() - started} ms`);
  assert.ok(studio.connected && projector.connected);

  // What the stalled one finds when it reads again: part of the states, then the end of its
  // connection, which the program dropped rather than queue the rest.
  stalled.socket.resume();
  for (let waited = 0; !stalled.closed && waited < 10000; waited += 50) await sleep(50);
  assert.ok(stalled.closed, "the stalled receiver's connection was kept");
  assert.ok(stalled.states.length < STATES, `the stalled receiver got all ${STATES} states`);
  assert.deepEqual(stalled.states, [...Array(stalled.states.length).keys()]); // what it got was in order

  // The program itself is fine: a newcomer is served the last state at once.
  const late = await connect(server.url, { user: USER, transports: ["websocket"] });
  assert.equal((await received(late, "vesperon_live_state", { timeout: 5000 })).seq, STATES - 1);
  closeAll(studio, projector, late);
});
