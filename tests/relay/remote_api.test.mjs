// The relay's side of the remote-control API: which connections stand for the Studio (and so get
// the API's commands and make it answer instead of 409), through the real Socket.IO client.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closeAll, connect, received, signedInCookies, sleep, startRelay } from "./helpers.mjs";

let server;
let cookie;
let key;

const command = (path) =>
  fetch(`${server.url}/api/v1${path}`, { method: "POST", headers: { Authorization: `Bearer ${key}` } }).then((r) => r.status);
const studioOpen = () =>
  fetch(`${server.url}/api/v1/status`, { headers: { Authorization: `Bearer ${key}` } })
    .then((r) => r.json())
    .then((s) => s.studio_connected);

async function until(check, expected) {
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline) {
    if ((await check()) === expected) return;
    await sleep(20);
  }
  assert.equal(await check(), expected);
}

before(async () => {
  server = await startRelay();
  cookie = await signedInCookies(server.url); // the workspace account, id 1
  ({ key } = await (await fetch(`${server.url}/api/key`, { headers: { cookie, "X-Requested-With": "XMLHttpRequest" } })).json());
});

after(async () => {
  await server?.stop();
});

test("only a signed-in connection that says it is the Studio gets the API's commands", async () => {
  const cases = [
    { why: "an output-token device claiming the Studio role", options: { user: 1, auth: undefined, role: true }, studio: false },
    { why: "a signed-in page without the role (a remote view)", options: { extraHeaders: { cookie } }, studio: false },
    { why: "an untrusted connection claiming the role", options: { auth: { role: "studio" } }, studio: false },
    { why: "the signed-in Studio", options: { extraHeaders: { cookie }, auth: { role: "studio" } }, studio: true },
  ];
  for (const c of cases) {
    const { role, ...options } = c.options;
    const socket = await connect(server.url, options);
    if (role) {
      // The helper puts the token into auth; claim the role beside it on a fresh connection.
      socket.close();
      const token = socket.auth.token;
      const claimed = await connect(server.url, { auth: { token, role: "studio" } });
      await until(studioOpen, false);
      assert.equal(await command("/next"), 409, c.why);
      await sleep(100);
      assert.ok(!claimed.events.some((e) => e.event === "vesperon_remote_command"), c.why);
      closeAll(claimed);
      continue;
    }
    await until(studioOpen, c.studio);
    assert.equal(await command("/next"), c.studio ? 200 : 409, c.why);
    if (c.studio) assert.deepEqual(await received(socket, "vesperon_remote_command"), { action: "next" });
    closeAll(socket);
  }
  // Once the Studio has gone, the API says so again.
  await until(studioOpen, false);
  assert.equal(await command("/black"), 409);
});
