// A minimal Socket.IO client over a raw websocket: the Engine.IO open packet, a CONNECT with the
// token, pongs, and events handed over as the frame's text. The benchmark measures the servers,
// so the clients must add as little time and garbage of their own as they can: the full client
// parses every 2 KiB state into objects, and its collection pauses stalled the same messages on
// both servers, pulling the tail towards 1x whichever server ran.
import WebSocket from "ws";

export function connect(url, token, onEvent) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${url.replace(/^http/, "ws")}/socket.io/?EIO=4&transport=websocket`, {
      perMessageDeflate: false,
    });
    let connected = false;
    const client = {
      emit: (text) => ws.send(text),
      close: () => ws.close(),
    };
    ws.on("message", (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString();
      switch (text.charCodeAt(0)) {
        case 0x30: // "0": the open packet; join the default namespace with the token
          ws.send(`40${JSON.stringify({ token })}`);
          return;
        case 0x32: // "2": ping
          ws.send("3");
          return;
        case 0x34: // "4": a Socket.IO packet
          if (text.startsWith("40")) {
            connected = true;
            resolve(client);
          } else if (text.startsWith("44")) {
            reject(new Error(`connect refused: ${text}`));
          } else if (text.startsWith("42")) {
            onEvent(text);
          }
          return;
        default:
      }
    });
    ws.on("error", (error) => (connected ? undefined : reject(error)));
    ws.on("close", () => (connected ? undefined : reject(new Error("closed before connecting"))));
  });
}

// The numeric field `name` of an event's text, without parsing the 2 KiB around it.
export function numberField(text, name) {
  const at = text.indexOf(`"${name}":`);
  if (at < 0) return NaN;
  let end = at + name.length + 3;
  let value = 0;
  for (let c = text.charCodeAt(end); c >= 0x30 && c <= 0x39; c = text.charCodeAt(++end)) value = value * 10 + (c - 0x30);
  return end === at + name.length + 3 ? NaN : value;
}
