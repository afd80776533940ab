// A live state sent to a room of many receivers is written by several threads at once, every
// websocket receiver's queue holding the same encoded frame, and when states come fast, each
// receiver's frames of a short window go out together. Whatever that does, every receiver, on
// either transport, must get every state of each sender whole and in that sender's order, and no
// receiver that stalls or leaves may cost the others a state.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { closeAll, connect, outputToken, rawReceiver, sleep, startRelay } from "./helpers.mjs";

const RECEIVERS = 40; // past the width at which the writes are shared between threads
const STATES = 400; // back to back: far faster than the pace at which frames are gathered
const SLIDE_SIZE = 2000;
// Each state's slide tells its sequence number all along, so a frame mixed up with another's or
// cut anywhere shows.
const slideOf = (seq, size) => `${seq};`.repeat(Math.ceil(size / `${seq};`.length)).slice(0, size);

let server;
before(async () => {
  server = await startRelay(undefined, { pingInterval: 60000, pingTimeout: 60000 });
});
after(async () => {
  await server?.stop();
});

const statesOf = (client) =>
  client.events.filter((e) => e.event === "vesperon_live_state").map((e) => `${e.args[0].sender}:${e.args[0].seq}`);
// The states whose slide is not the one sent with them.
const damaged = (client, size) =>
  client.events.filter((e) => e.event === "vesperon_live_state" && e.args[0].slide !== slideOf(e.args[0].seq, size));

// What one receiver must have got from `sender`: every state, in order.
const fromSender = (states, sender) => states.filter((s) => s.startsWith(`${sender}:`));
const everyState = (sender) => Array.from({ length: STATES }, (_, seq) => `${sender}:${seq}`);

const CASES = [
  { name: "two senders at once: each receiver gets every state of each, in that sender's order", senders: 2 },
  { name: "a receiver that stops reading holds up none of the others", senders: 1, stalled: 1 },
  { name: "receivers leaving in the middle of the stream: the others get every state in order", senders: 1, leaving: 8 },
  { name: "receivers on polling among the websockets get every state whole, in order", senders: 1, polling: 4 },
  // Past the size up to which frames are copied into one write, a shared frame is written as it is.
  { name: "states too large to be copied into a write reach every receiver whole", senders: 1, slideSize: 20000 },
];

describe("fan-out to a room of many receivers", () => {
  CASES.forEach(({ name, senders, stalled = 0, leaving = 0, polling = 0, slideSize = SLIDE_SIZE }, index) => {
    test(name, async () => {
      const user = 950 + index;
      const token = outputToken(user);
      const receivers = [];
      for (let i = 0; i < RECEIVERS; i += 10) {
        receivers.push(
          ...(await Promise.all(
            Array.from({ length: Math.min(10, RECEIVERS - i) }, (_, j) =>
              connect(server.url, { user, transports: [i + j < polling ? "polling" : "websocket"] }),
            ),
          )),
        );
      }
      const stalls = await Promise.all(Array.from({ length: stalled }, () => rawReceiver(server.url, token, (state) => `${state.sender}:${state.seq}`)));
      for (const stall of stalls) stall.socket.pause();
      const studios = await Promise.all(
        Array.from({ length: senders }, () => connect(server.url, { user, transports: ["websocket"] })),
      );
      const leavers = receivers.splice(0, leaving);
      let late;
      try {
        await stream(studios, leavers, receivers, senders, stalls, user, slideSize, (client) => (late = client));
      } finally {
        // Open clients would keep this file's process alive past a failure.
        closeAll(...leavers, ...receivers, ...studios, late);
        for (const stall of stalls) stall.socket.terminate();
      }
    });
  });
});

// Streams the states, closing the leavers a quarter of the way through, and checks what everyone got.
async function stream(studios, leavers, receivers, senders, stalls, user, slideSize, keepLate) {
  const started = Date.now();
  // The senders take turns within one tick, so their states reach the relay interleaved.
  for (let seq = 0; seq < STATES; seq++) {
    const slide = slideOf(seq, slideSize);
    studios.forEach((studio, sender) => studio.emit("vesperon_live_state", { updatedAt: seq, sender, seq, slide }));
    if (seq === STATES / 4) leavers.forEach((leaver) => leaver.close());
    if (seq % 50 === 0) await sleep(1);
  }
  const complete = (client, expected) => statesOf(client).length >= expected;
  const done = () =>
    receivers.every((r) => complete(r, STATES * senders)) && studios.every((s) => complete(s, STATES * (senders - 1)));
  while (!done() && Date.now() - started < 15000) await sleep(20);

  for (const receiver of receivers) {
    for (let sender = 0; sender < senders; sender++) {
      assert.deepEqual(fromSender(statesOf(receiver), sender), everyState(sender));
    }
    assert.deepEqual(damaged(receiver, slideSize).length, 0, `a ${receiver.io.engine.transport.name} receiver got damaged states`);
  }
  assert.ok(Date.now() - started < 15000, `the receivers took ${Date.now() - started} ms`);
  // A sender gets the other senders' states, never its own.
  studios.forEach((studio, sender) => {
    assert.deepEqual(fromSender(statesOf(studio), sender), []);
    for (let other = 0; other < senders; other++) {
      if (other !== sender) assert.deepEqual(fromSender(statesOf(studio), other), everyState(other));
    }
  });
  // What the stalled ones read once they read again is a run of states in order, nothing
  // out of place.
  for (const stall of stalls) {
    stall.socket.resume();
    await sleep(200);
    assert.deepEqual(stall.states, everyState(0).slice(0, stall.states.length));
  }
  // The relay itself is fine: a newcomer is served the last state at once.
  const late = keepLate(await connect(server.url, { user, transports: ["websocket"] }));
  for (let waited = 0; !statesOf(late).length && waited < 5000; waited += 20) await sleep(20);
  // The senders' last states race each other to the relay: whichever came last is the one kept.
  const lastStates = Array.from({ length: senders }, (_, sender) => `${sender}:${STATES - 1}`);
  assert.ok(lastStates.includes(statesOf(late)[0]), `the newcomer got ${statesOf(late)[0]}`);
}
