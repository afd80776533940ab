// The remote-control API against the real program, with the Studio open in Chromium: a key taken
// from the API page's key route drives the show, the projector follows, the status and the event
// stream report it, and every way in without a valid key is refused.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { expectShown, launchBrowser, openOutput, openSundayStudio, startProgram, watchErrors } from './harness.mjs';

let program;
let browser;
let studio;
let outputs;
let token;
let order;
let key;
const errors = [];

const text = (item, index) => order[item].slides[index].text;
const itemKey = (item) => `detail:${order[item].detail_id}`;

async function api(path, { method = 'GET', body, auth = key, query = false } = {}) {
  const url = `${program.url}/api/v1${path}${query ? `${path.includes('?') ? '&' : '?'}key=${encodeURIComponent(auth)}` : ''}`;
  const headers = { 'Content-Type': 'application/json' };
  if (auth && !query) headers.Authorization = `Bearer ${auth}`;
  const response = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const type = response.headers.get('content-type') ?? '';
  return { status: response.status, headers: response.headers, body: type.includes('json') ? await response.json() : await response.text() };
}

/** Polls the status route until `accept` holds; answers the last status seen. */
async function statusUntil(accept, timeout = 4000) {
  const deadline = Date.now() + timeout;
  let status;
  while (Date.now() < deadline) {
    status = (await api('/status')).body;
    if (accept(status)) return status;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail(`status never became as expected: ${JSON.stringify(status)}`);
}

async function expectMode(page, mode) {
  await page.waitForFunction((m) => document.getElementById('app').dataset.mode === m, mode, { timeout: 4000 });
}

// A request as a device of the church network makes it: its Host header is not a loopback name,
// so the program's automatic sign-in of the operator's own machine does not apply.
function lanRequest(path, { method = 'GET', headers = {} } = {}) {
  const { port } = new URL(program.url);
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path, method, headers: { Host: `192.168.1.20:${port}`, ...headers } }, (response) => {
      let data = '';
      response.on('data', (chunk) => (data += chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: data }));
    });
    request.on('error', reject);
    request.end();
  });
}

const routeKey = () => studio.evaluate(() => fetch('/api/key', { headers: { 'X-Requested-With': 'XMLHttpRequest' } }).then((r) => r.json()));

before(async () => {
  program = await startProgram();
  let context;
  ({ browser, outputs, studio, token, context } = await openSundayStudio(program, errors));
  order = context.schedule_items;
  ({ key } = await routeKey());
  assert.ok(key && key !== token);
  // The Studio announces its worship order in a standby state once it knows what is on air.
  await statusUntil((s) => s.order.length === order.length);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a key drives go-to, next, previous, black and clear; the projector follows and the status reports it', async () => {
  const projector = await openOutput(outputs, program, token);
  const steps = [
    { command: ['/goto', { item: 1, slide: 2 }], mode: 'text', shown: text(0, 1), at: [0, 1], next: text(0, 2) },
    { command: ['/next'], mode: 'text', shown: text(0, 2), at: [0, 2], next: text(1, 0) },
    { command: ['/next'], mode: 'text', shown: text(1, 0), at: [1, 0], next: text(1, 1) },
    { command: ['/previous'], mode: 'text', shown: text(0, 2), at: [0, 2], next: text(1, 0) },
    { command: ['/goto', { item_key: itemKey(1), slide: 2 }], mode: 'text', shown: text(1, 1), at: [1, 1] },
    { command: ['/black'], mode: 'black', shown: '', at: [1, 1] },
    { command: ['/black'], mode: 'text', shown: text(1, 1), at: [1, 1] },
    { command: ['/blank'], mode: 'blank', shown: '', at: [1, 1] },
    { command: ['/clear'], mode: 'clear', shown: '', at: [1, 1] },
  ];
  for (const step of steps) {
    const [path, body] = step.command;
    const answer = await api(path, { method: 'POST', body });
    assert.equal(answer.status, 200, `${path}: ${JSON.stringify(answer.body)}`);
    assert.equal(answer.body.ok, true);
    await expectMode(projector, step.mode);
    await expectShown(projector, step.shown);
    const [item, slide] = step.at;
    const status = await statusUntil((s) => s.mode === step.mode && s.item?.key === itemKey(item) && s.slide_index === slide);
    assert.equal(status.studio_connected, true);
    assert.equal(status.slide.text, text(item, slide));
    assert.equal(status.slide.label, order[item].slides[slide].label);
    assert.equal(status.slide_count, order[item].slides.length);
    assert.equal(status.item.title, order[item].title);
    if (step.next !== undefined) assert.equal(status.next?.text, step.next);
    assert.deepEqual(
      status.order.map((entry) => [entry.number, entry.key, entry.title]),
      order.map((entry, index) => [index + 1, `detail:${entry.detail_id}`, entry.title]),
    );
  }
  await projector.close();
});

test('a go-to outside the order or with a bad body is answered, and nothing moves', async () => {
  const cases = [
    { body: { item: 99 }, status: 404 },
    { body: { item: 0 }, status: 400 },
    { body: { item: 1, slide: 0 }, status: 400 },
    { body: {}, status: 400 },
  ];
  const before = (await api('/status')).body.updated_at;
  for (const c of cases) {
    const answer = await api('/goto', { method: 'POST', body: c.body });
    assert.equal(answer.status, c.status, JSON.stringify(c.body));
    assert.equal(typeof answer.body.error, 'string');
  }
  assert.equal((await api('/status')).body.updated_at, before);
});

test('a message shows as a one-off slide: full-screen on the projector, a lower third on the overlay', async () => {
  const projector = await openOutput(outputs, program, token);
  const overlay = await openOutput(outputs, program, token, 'overlay');
  const cases = [
    { placement: 'full', text: 'Mobil B 1234 XY ditunggu di parkiran', align: 'center' },
    { placement: 'lower_third', text: 'Selamat datang, jemaat', align: 'flex-end' },
  ];
  for (const c of cases) {
    const answer = await api('/message', { method: 'POST', body: { text: c.text, placement: c.placement } });
    assert.equal(answer.status, 200);
    await expectShown(projector, c.text);
    await expectShown(overlay, c.text);
    const status = await statusUntil((s) => s.slide?.text === c.text);
    assert.equal(status.item.type, 'message');
  }
  // The overlay draws it in its lower band, below the middle of the frame.
  const band = await overlay.evaluate(() => {
    const box = document.querySelector('.live-layer[data-current] .live-text').getBoundingClientRect();
    return { top: box.top, height: window.innerHeight };
  });
  assert.ok(band.top > band.height / 2, JSON.stringify(band));
  const bad = await api('/message', { method: 'POST', body: { text: '  ' } });
  assert.equal(bad.status, 400);
  await Promise.all([projector.close(), overlay.close()]);
});

test('the event stream delivers each change within 100 ms, the current state first', async () => {
  const controller = new AbortController();
  const response = await fetch(`${program.url}/api/v1/events?key=${encodeURIComponent(key)}`, { signal: controller.signal });
  assert.equal(response.status, 200);
  assert.match(response.headers.get('content-type'), /^text\/event-stream/);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  const nextEvent = async () => {
    for (;;) {
      const end = buffer.indexOf('\n\n');
      if (end >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split('\n').find((line) => line.startsWith('data: '));
        if (block.includes('event: live_state') && data) return { state: JSON.parse(data.slice(6)), at: Date.now() };
        continue;
      }
      const { value, done } = await reader.read();
      assert.ok(!done, 'the stream ended');
      buffer += decoder.decode(value, { stream: true });
    }
  };
  const first = await nextEvent();
  const current = (await api('/status')).body;
  assert.equal(first.state.updatedAt, current.updated_at);
  const changes = [
    ['/goto', { item: 1, slide: 1 }, (s) => s.slideIndex === 0 && s.mode === 'text'],
    ['/next', undefined, (s) => s.slideIndex === 1],
    ['/black', undefined, (s) => s.mode === 'black'],
    ['/clear', undefined, (s) => s.mode === 'clear'],
  ];
  for (const [path, body, expected] of changes) {
    assert.equal((await api(path, { method: 'POST', body })).status, 200);
    const event = await nextEvent();
    assert.ok(expected(event.state), `${path}: ${JSON.stringify(event.state).slice(0, 200)}`);
    // updatedAt is the Studio's clock at the change, on this same machine.
    const latency = event.at - event.state.updatedAt;
    assert.ok(latency < 100, `${path} reached the stream after ${latency} ms`);
  }
  controller.abort();
});

test('worship orders are listed and one is opened in the Studio', async () => {
  const listed = await api('/playlists');
  assert.equal(listed.status, 200);
  const sunday = listed.body.playlists.find((p) => p.name === 'Ibadah Minggu');
  assert.ok(sunday, JSON.stringify(listed.body));
  assert.equal(sunday.item_count, order.length);
  assert.equal((await api('/playlists/999999/open', { method: 'POST' })).status, 404);
  const other = listed.body.playlists.find((p) => p.id !== sunday.id);
  const target = other ?? sunday;
  const navigated = studio.waitForURL((url) => url.searchParams.get('playlist_id') === String(target.id), { timeout: 5000 });
  assert.equal((await api(`/playlists/${target.id}/open`, { method: 'POST' })).status, 200);
  await navigated;
  await studio.waitForSelector('#relay-status[data-status="live"]');
  if (target !== sunday) {
    await studio.goto(`${program.url}/studio?playlist_id=${sunday.id}`);
    await studio.waitForSelector('#relay-status[data-status="live"]');
  }
});

test('a rotated key, an output token, a missing key and a LAN client without a key are refused', async () => {
  const old = key;
  // A stream opened with the old key ends once the key is replaced.
  const stream = await fetch(`${program.url}/api/v1/events?key=${encodeURIComponent(old)}`);
  assert.equal(stream.status, 200);
  const streamEnded = (async () => {
    const reader = stream.body.getReader();
    for (;;) if ((await reader.read()).done) return Date.now();
  })();
  const rotated = await studio.evaluate(() =>
    fetch('/api/key/rotate', { method: 'POST', headers: { 'X-Requested-With': 'XMLHttpRequest' } }).then((r) => r.json()),
  );
  assert.notEqual(rotated.key, old);
  const rotatedAt = Date.now();
  key = rotated.key;
  const ended = await Promise.race([streamEnded, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]);
  assert.ok(ended !== null && ended - rotatedAt < 3000, 'the old key\'s stream went on after the key was replaced');
  assert.deepEqual(await routeKey(), rotated);
  const refused = [
    ['a rotated key in the header', () => api('/status', { auth: old })],
    ['a rotated key in the query', () => api('/next', { method: 'POST', auth: old, query: true })],
    ['a rotated key on the stream', () => api('/events', { auth: old })],
    ['the output token', () => api('/status', { auth: token })],
    ['the output token in the query', () => api('/next', { method: 'POST', auth: token, query: true })],
    ['no key', () => api('/status', { auth: '' })],
    ['a forged key', () => api('/status', { auth: `${key.slice(0, -2)}xx` })],
  ];
  for (const [why, call] of refused) {
    const answer = await call();
    assert.equal(answer.status, 401, why);
    assert.equal(typeof answer.body.error, 'string', why);
  }
  // The operator's machine is signed in automatically; a LAN device is not, and has no key.
  for (const [path, method] of [['/api/v1/status', 'GET'], ['/api/v1/next', 'POST'], ['/api/v1/events', 'GET']]) {
    assert.equal((await lanRequest(path, { method })).status, 401, path);
  }
  const lanKey = await lanRequest('/api/key', { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
  assert.notEqual(lanKey.status, 200);
  assert.ok(!lanKey.body.includes(key));
  // The new key works, in the header and in the query, from the LAN too.
  assert.equal((await api('/status')).status, 200);
  assert.equal((await api('/status', { query: true })).status, 200);
  assert.equal((await lanRequest('/api/v1/status', { headers: { Authorization: `Bearer ${key}` } })).status, 200);
  // A key opens nothing but the API.
  const page = await lanRequest(`/output/projector?token=${encodeURIComponent(key)}`);
  assert.equal(page.status, 302);
});

test('more than 20 commands in a second are answered 429', async () => {
  const answers = await Promise.all(Array.from({ length: 60 }, () => api('/clear', { method: 'POST' })));
  const counts = answers.reduce((seen, a) => ({ ...seen, [a.status]: (seen[a.status] ?? 0) + 1 }), {});
  assert.ok(counts[429] > 0, JSON.stringify(counts));
  assert.ok(counts[200] >= 1 && counts[200] < 60, JSON.stringify(counts));
  const refused = answers.find((a) => a.status === 429);
  assert.equal(refused.headers.get('retry-after'), '1');
  assert.equal(typeof refused.body.error, 'string');
  // The bucket fills again.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  assert.equal((await api('/clear', { method: 'POST' })).status, 200);
});

test('the OpenAPI document validates, and its routes are exactly the served ones', async () => {
  const served = await api('/openapi.json', { auth: '' });
  assert.equal(served.status, 200);
  const document = served.body;
  const validator = new Validator();
  const result = await validator.validate(structuredClone(document));
  assert.equal(validator.version, '3.1');
  assert.ok(result.valid, JSON.stringify(result.errors));
  // Every documented operation is served: with the key it never answers 404 or 405 (a documented
  // path parameter is given an id that exists).
  const { body: list } = await api('/playlists');
  for (const [path, methods] of Object.entries(document.paths)) {
    for (const method of Object.keys(methods)) {
      const concrete = path.replace('{playlist_id}', String(list.playlists[0].id));
      if (path === '/events') {
        const controller = new AbortController();
        const response = await fetch(`${program.url}/api/v1${concrete}?key=${encodeURIComponent(key)}`, { signal: controller.signal });
        assert.equal(response.status, 200);
        controller.abort();
        continue;
      }
      const answer = await api(concrete, { method: method.toUpperCase(), body: method === 'post' ? {} : undefined });
      assert.ok(![404, 405].includes(answer.status) || concrete.endsWith('/goto'), `${method} ${path}: ${answer.status}`);
    }
  }
  // Nothing outside the document is served under /api/v1: neighbours of documented paths and
  // other methods on them answer 404 or 405.
  for (const [path, method] of [['/state', 'GET'], ['/next', 'GET'], ['/status', 'POST'], ['/playlists/1', 'GET'], ['/commands', 'POST']]) {
    assert.ok([404, 405].includes((await api(path, { method })).status), `${method} ${path}`);
  }
  // The page describes the same routes and links the live-state format.
  const operator = await launchBrowser();
  try {
    const context = await operator.newContext();
    watchErrors(context, errors);
    const page = await context.newPage();
    await page.goto(`${program.url}/api/`);
    await page.waitForSelector('.api-routes');
    const rows = await page.$$eval('.api-routes code', (codes) => codes.map((c) => c.textContent));
    const documented = Object.entries(document.paths).flatMap(([path, methods]) => Object.keys(methods).map((m) => `${m.toUpperCase()} /api/v1${path}`));
    assert.deepEqual(rows.sort(), documented.sort());
    // The page is in Indonesian by default: every operation is named in it, not in the document's English.
    const english = new Set(Object.values(document.paths).flatMap((methods) => Object.values(methods).map((o) => o.summary)));
    const summaries = await page.$$eval('.api-routes td:nth-child(2)', (cells) => cells.map((c) => c.textContent));
    assert.ok(summaries.every((summary) => summary && !english.has(summary)), JSON.stringify(summaries));
    assert.equal(await page.inputValue('#remote-key-value'), key);
    assert.ok((await page.textContent('#live-state')).includes('vesperon_remote_command'));
    assert.ok(await page.$('#remote-key .qr svg'));
    assert.ok(await page.$('#nav-api.current'));
  } finally {
    await operator.close();
  }
});

test('with no Studio open a command answers 409 and says why', async () => {
  await studio.close();
  await statusUntil((s) => s.studio_connected === false);
  for (const path of ['/next', '/black', '/clear']) {
    const answer = await api(path, { method: 'POST' });
    assert.equal(answer.status, 409, path);
    assert.match(answer.body.error, /Studio/);
  }
  assert.deepEqual(errors, []);
});

test('the key of a deactivated account is refused', async () => {
  assert.equal((await api('/status')).status, 200);
  const db = path.join(program.library, 'vesperon.db');
  execFileSync('sqlite3', [db, 'UPDATE users SET is_active = 0']);
  try {
    const answer = await api('/status');
    assert.equal(answer.status, 401);
  } finally {
    execFileSync('sqlite3', [db, 'UPDATE users SET is_active = 1']);
  }
  assert.equal((await api('/status')).status, 200);
});
