// A receiver process of the relay benchmark: holds `count` lean clients and records, per run, how
// many live states arrived and how long each took from the sender's clock reading. Both processes
// read the same monotonic clock (process.hrtime is CLOCK_MONOTONIC), so the figures compare across
// processes. Driven by the benchmark over the IPC channel of child_process.fork.
import { connect, numberField } from "./lean_client.mjs";

const [url, token, countText] = process.argv.slice(2);
const count = Number(countText);
const received = new Map(); // run -> { count, latencies }
const onEvent = (text) => {
  const now = Number(process.hrtime.bigint() / 1000n);
  if (!text.startsWith('42["vesperon_live_state"')) return;
  const run = numberField(text, "run");
  if (Number.isNaN(run)) return;
  let entry = received.get(run);
  if (!entry) received.set(run, (entry = { count: 0, latencies: [] }));
  entry.count++;
  entry.latencies.push(now - numberField(text, "sentAt"));
};
// Connected a few at a time: hundreds of simultaneous handshakes would measure the accept queue.
const clients = [];
for (let i = 0; i < count; i += 10) {
  const batch = Array.from({ length: Math.min(10, count - i) }, () => connect(url, token, onEvent));
  clients.push(...(await Promise.all(batch)));
}
process.send({ type: "ready" });
process.on("message", (message) => {
  if (message.type === "count") {
    process.send({ type: "count", run: message.run, count: received.get(message.run)?.count ?? 0 });
  } else if (message.type === "report") {
    const entry = received.get(message.run) ?? { count: 0, latencies: [] };
    received.delete(message.run);
    process.send({ type: "report", run: message.run, ...entry });
  } else if (message.type === "close") {
    for (const client of clients) client.close();
    process.disconnect();
    setTimeout(() => process.exit(0), 200).unref();
  }
});
