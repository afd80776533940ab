// Both servers of one running program share one relay: a client on HTTPS (trusting the installation's
// own CA) and a client on plain HTTP see each other's live state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import http from 'node:http';
import { io } from 'socket.io-client';

const executable = process.env.VESPERON_BIN;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function get(url, options = {}) {
  const client = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const request = client.get(url, options, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString() }),
      );
    });
    request.on('error', reject);
    request.setTimeout(10000, () => request.destroy(new Error('timed out')));
  });
}

async function eventually(what, attempt, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      return await attempt();
    } catch (error) {
      last = error;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  throw new Error(`${what}: ${last}\n${output.slice(-4000)}`);
}

function client(url, options) {
  return io(url, { transports: ['websocket'], reconnection: false, forceNew: true, extraHeaders: { Cookie: cookie }, ...options });
}

function connect(url, options) {
  const socket = client(url, options);
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', (error) => {
      socket.close();
      reject(error);
    });
  });
}

function next(socket, event, limitMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${limitMs} ms`)), limitMs);
    socket.once(event, (payload) => {
      clearTimeout(timer);
      resolve(payload);
    });
  });
}

function silentFor(socket, event, ms) {
  return new Promise((resolve, reject) => {
    const listener = (payload) => reject(new Error(`unexpected ${event}: ${JSON.stringify(payload)}`));
    socket.on(event, listener);
    setTimeout(() => {
      socket.off(event, listener);
      resolve();
    }, ms);
  });
}

let root;
let program;
let output = '';
let httpUrl;
let httpsUrl;
let ca;
// The relay trusts signed-in connections only; the desktop signs its workspace account in on the
// first request, and the session cookie it sets is good on both servers.
let cookie;

before(async () => {
  assert.ok(executable, 'VESPERON_BIN names the built program');
  root = mkdtempSync(join(tmpdir(), 'vesperon-https-'));
  const httpPort = await freePort();
  const httpsPort = await freePort();
  httpUrl = `http://127.0.0.1:${httpPort}`;
  httpsUrl = `https://localhost:${httpsPort}`;
  program = spawn(executable, [], {
    env: {
      ...process.env,
      VESPERON_NO_BROWSER: '1',
      VESPERON_CONFIG: 'desktop',
      VESPERON_HTTP_PORT: String(httpPort),
      VESPERON_HTTPS_PORT: String(httpsPort),
      VESPERON_INSTALL_ROOT: root,
      VESPERON_LIBRARY_DIR: join(root, 'Library'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  program.stdout.on('data', (chunk) => (output += chunk));
  program.stderr.on('data', (chunk) => (output += chunk));
  const first = await eventually('plain server', () => get(`${httpUrl}/studio`));
  cookie = (first.headers['set-cookie'] ?? []).map((entry) => entry.split(';')[0]).join('; ');
  assert.ok(cookie, 'the workspace sign-in sets a session cookie');
  // The CA exists once the phone server answers; until then the file may still be written.
  await eventually('phone server', async () => {
    ca = readFileSync(join(root, 'Library', 'certificates', 'vesperon-local-ca.crt'));
    return get(`${httpsUrl}/output-state`, { ca });
  });
});

after(() => {
  program?.kill('SIGTERM');
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a live state sent on either server reaches the client of the other, not the sender', async (t) => {
  const secure = await connect(httpsUrl, { ca });
  const plain = await connect(httpUrl);
  t.after(() => {
    secure.close();
    plain.close();
  });

  const fromPhone = { updatedAt: 1000, mode: 'text', text: 'Kudus, kudus, kudus' };
  let arrived = next(plain, 'vesperon_live_state');
  let quiet = silentFor(secure, 'vesperon_live_state', 500);
  secure.emit('vesperon_live_state', fromPhone);
  assert.deepEqual(await arrived, fromPhone);
  await quiet;

  const fromStudio = { updatedAt: 2000, mode: 'black' };
  arrived = next(secure, 'vesperon_live_state');
  quiet = silentFor(plain, 'vesperon_live_state', 500);
  plain.emit('vesperon_live_state', fromStudio);
  assert.deepEqual(await arrived, fromStudio);
  await quiet;

  // A phone that connects late over HTTPS starts from the state the Studio sent over HTTP.
  const late = client(httpsUrl, { ca });
  t.after(() => late.close());
  const greeting = next(late, 'connection_response');
  const replay = next(late, 'vesperon_live_state');
  assert.deepEqual(await greeting, { data: 'Connected to server' });
  assert.deepEqual(await replay, fromStudio);
});
