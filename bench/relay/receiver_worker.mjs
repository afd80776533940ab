// Receivers in a worker thread, so the driver's own parsing spreads over several cores.
import { parentPort, workerData } from "node:worker_threads";
import { io } from "socket.io-client";

const { url, token, count } = workerData;
const received = new Map(); // run -> { count, latencies }
const sockets = [];
let connected = 0;
for (let i = 0; i < count; i++) {
  const socket = io(url, { transports: ["websocket"], auth: { token }, forceNew: true, reconnection: false });
  socket.on("connect", () => {
    if (++connected === count) parentPort.postMessage({ type: "ready" });
  });
  socket.on("vesperon_live_state", (state) => {
    const now = Number(process.hrtime.bigint() / 1000n);
    if (typeof state?.run !== "number") return;
    let entry = received.get(state.run);
    if (!entry) received.set(state.run, (entry = { count: 0, latencies: [] }));
    entry.count++;
    entry.latencies.push(now - state.sentAt);
  });
  sockets.push(socket);
}
parentPort.on("message", (message) => {
  if (message.type === "report") {
    const entry = received.get(message.run) ?? { count: 0, latencies: [] };
    parentPort.postMessage({ type: "report", run: message.run, ...entry });
  } else if (message.type === "close") {
    for (const socket of sockets) socket.close();
    parentPort.close();
  }
});
