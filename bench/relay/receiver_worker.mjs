// Receivers in a worker thread, so the driver's own work spreads over several cores.
import { parentPort, workerData } from "node:worker_threads";
import { connect, numberField } from "./lean_client.mjs";

const { url, token, count } = workerData;
const received = new Map(); // run -> { count, latencies }
const clients = await Promise.all(
  Array.from({ length: count }, () =>
    connect(url, token, (text) => {
      const now = Number(process.hrtime.bigint() / 1000n);
      if (!text.startsWith('42["vesperon_live_state"')) return;
      const run = numberField(text, "run");
      if (Number.isNaN(run)) return;
      let entry = received.get(run);
      if (!entry) received.set(run, (entry = { count: 0, latencies: [] }));
      entry.count++;
      entry.latencies.push(now - numberField(text, "sentAt"));
    }),
  ),
);
parentPort.postMessage({ type: "ready" });
parentPort.on("message", (message) => {
  if (message.type === "report") {
    const entry = received.get(message.run) ?? { count: 0, latencies: [] };
    parentPort.postMessage({ type: "report", run: message.run, ...entry });
  } else if (message.type === "close") {
    for (const client of clients) client.close();
    parentPort.close();
  }
});
