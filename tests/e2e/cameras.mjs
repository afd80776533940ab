// Network cameras for the browser suite, made of FFmpeg's moving test picture.
//   MJPEG: JPEG frames served to every client as multipart/x-mixed-replace, as MJPEG IP cameras serve
//     it; it can be stopped (the connections drop, the port refuses) and started again on the same port.
//   HLS: a live playlist of short H.264 segments written by FFmpeg into a folder and served over HTTP
//     (with the CORS header a browser player needs to read it from another origin).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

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

export async function startHlsCamera() {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-hls-'));
  const ffmpeg = spawn(
    'ffmpeg',
    ['-v', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency',
     '-g', '15', '-pix_fmt', 'yuv420p', '-f', 'hls', '-hls_time', '1', '-hls_list_size', '6', '-hls_flags', 'delete_segments+temp_file',
     path.join(folder, 'index.m3u8')],
    { stdio: ['ignore', 'ignore', 'ignore'] },
  );
  const types = { '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t' };
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, 'http://x').pathname);
    const file = path.join(folder, name);
    if (!existsSync(file)) {
      response.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
      return response.end();
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(name)] ?? 'application/octet-stream', 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/index.m3u8`;
  // The playlist exists once the first segment is written.
  const deadline = Date.now() + 30000;
  while (!existsSync(path.join(folder, 'index.m3u8')) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
  return {
    url,
    stop: () =>
      new Promise((resolve) => {
        ffmpeg.kill('SIGKILL');
        server.closeAllConnections();
        server.close(() => {
          rmSync(folder, { recursive: true, force: true });
          resolve();
        });
      }),
  };
}
