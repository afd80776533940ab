// A network camera for the browser suite: FFmpeg's moving test picture cut into JPEG frames and
// served to every client as multipart/x-mixed-replace, as MJPEG IP cameras serve it. It can be
// stopped (the connections drop, the port refuses) and started again on the same port.
import { spawn } from 'node:child_process';
import http from 'node:http';

const SOI = Buffer.from([0xff, 0xd8]);
const EOI = Buffer.from([0xff, 0xd9]);

export async function startMjpegCamera({ port = 0, size = '640x360', rate = 15 } = {}) {
  const clients = new Set();
  let frames = 0;
  const ffmpeg = spawn(
    'ffmpeg',
    ['-v', 'error', '-re', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}`, '-f', 'image2pipe', '-c:v', 'mjpeg', '-q:v', '5', 'pipe:1'],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let buffer = Buffer.alloc(0);
  ffmpeg.stdout.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const start = buffer.indexOf(SOI);
      const end = start < 0 ? -1 : buffer.indexOf(EOI, start + 2);
      if (end < 0) break;
      const frame = buffer.subarray(start, end + 2);
      buffer = buffer.subarray(end + 2);
      frames++;
      const part = Buffer.concat([Buffer.from(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${frame.length}\r\n\r\n`), frame, Buffer.from('\r\n')]);
      for (const response of clients) response.write(part);
    }
  });
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame', 'Cache-Control': 'no-store' });
    clients.add(response);
    request.on('close', () => clients.delete(response));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const bound = server.address().port;
  return {
    url: `http://127.0.0.1:${bound}/feed.mjpg`,
    port: bound,
    frames: () => frames,
    clients: () => clients.size,
    stop: () =>
      new Promise((resolve) => {
        ffmpeg.kill('SIGKILL');
        for (const response of clients) response.destroy();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
