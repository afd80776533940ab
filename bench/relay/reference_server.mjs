// The anchor: the relay's live-state rule on the reference Socket.IO server (npm socket.io 4).
// A connection with the right token joins its user's room; a live state is stored for that user
// and sent to the room except the sender. Prints "listening on <port>".
import { createServer } from "node:http";
import { Server } from "socket.io";

const [token, pingInterval = "25000", pingTimeout = "20000"] = process.argv.slice(2);
const httpServer = createServer();
const io = new Server(httpServer, {
  cors: { origin: "*" },
  pingInterval: Number(pingInterval),
  pingTimeout: Number(pingTimeout),
  perMessageDeflate: false,
});
const lastStates = new Map();
io.on("connection", (socket) => {
  socket.emit("connection_response", { data: "Connected to server" });
  const user = socket.handshake.auth?.token === token ? 1 : null;
  if (user === null) return;
  socket.join(`user:${user}`);
  if (lastStates.has(user)) socket.emit("vesperon_live_state", lastStates.get(user));
  socket.on("vesperon_live_state", (state) => {
    const value = state && (typeof state !== "object" || Object.keys(state).length) ? state : {};
    lastStates.set(user, value);
    socket.to(`user:${user}`).emit("vesperon_live_state", value);
  });
});
httpServer.listen(0, "127.0.0.1", () => console.log(`listening on ${httpServer.address().port}`));
