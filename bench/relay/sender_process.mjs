// The sender process of the relay benchmark: one lean client that sends `rate` live states a
// second for `seconds` on request, each carrying its run, sequence number and the monotonic clock
// reading at the moment it was handed to the socket, then says how many it sent.
import { connect } from "./lean_client.mjs";

const [url, token] = process.argv.slice(2);
const sender = await connect(url, token, () => {});
process.send({ type: "ready" });

async function burst({ run, rate, seconds, payload }) {
  const slide = "x".repeat(payload);
  const total = Math.round(rate * seconds);
  const started = process.hrtime.bigint();
  let sent = 0;
  while (sent < total) {
    const due = Math.min(total, Math.floor((Number(process.hrtime.bigint() - started) / 1e9) * rate) + 1);
    for (; sent < due; sent++) {
      const sentAt = Number(process.hrtime.bigint() / 1000n);
      sender.emit(
        `42["vesperon_live_state",{"updatedAt":${Date.now()},"run":${run},"seq":${sent},"sentAt":${sentAt},"slide":"${slide}"}]`,
      );
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
  return sent;
}

process.on("message", async (message) => {
  if (message.type === "burst") {
    const sent = await burst(message);
    process.send({ type: "sent", run: message.run, sent });
  } else if (message.type === "close") {
    sender.close();
    process.disconnect();
    setTimeout(() => process.exit(0), 200).unref();
  }
});
