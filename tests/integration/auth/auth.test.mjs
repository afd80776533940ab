// Accounts against the running program in the hosted-like configuration, with a real SMTP sink.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client, SECRET_KEY, scratchDatabase, sleep, startProgram } from './program.mjs';
import { makeTestCertificate, startSmtpSink } from './smtp_sink.mjs';

const RESET_SENT = 'Jika akun ditemukan, link reset password akan dikirim ke email terdaftar.';
const ACCOUNT_SENT = 'Jika akun ditemukan, informasi akun akan dikirim ke email terdaftar.';
const NEUTRAL = 'Jika akun ditemukan, instruksi pemulihan akan dikirim ke email terdaftar.';
const USED = 'Link reset password tidak valid atau sudah digunakan.';
const ANA = { name: 'Ana Maria', email: 'ana@example.org', password: 'rahasia-1' };

const database = scratchDatabase();
const skip = database ? false : 'VESPERON_TEST_POSTGRES_URL is not set (scripts/test starts a cluster)';

async function register(client, account) {
  return client.post('/auth/register', { ...account, confirm_password: account.password });
}
async function signIn(client, email, password, { remember = false, next } = {}) {
  const target = next === undefined ? '/auth/login' : `/auth/login?next=${encodeURIComponent(next)}`;
  return client.post(target, { email, password, ...(remember ? { remember: 'on' } : {}) });
}
const one = (notices) => {
  assert.equal(notices.length, 1, JSON.stringify(notices));
  return notices[0];
};
const linkIn = (body) => body.match(/^(http:\/\/\S+\/auth\/reset-password\/\S+)$/m)?.[1];

describe('accounts in the hosted-like configuration', { skip, concurrency: false }, () => {
  let program;
  let sink;
  let certificate;
  before(async () => {
    certificate = makeTestCertificate();
    sink = await startSmtpSink({ key: certificate.key, cert: certificate.cert, user: 'mailer', password: 'mail-secret' });
    program = await startProgram({
      env: {
        DATABASE_URL: database.url,
        MAIL_SERVER: '127.0.0.1',
        MAIL_PORT: String(sink.port),
        MAIL_USE_TLS: '1',
        MAIL_USERNAME: 'mailer',
        MAIL_PASSWORD: 'mail-secret',
        MAIL_DEFAULT_SENDER: 'Vesperon <noreply@vesperon.test>',
        VESPERON_MAIL_CA_FILE: certificate.caFile,
      },
    });
  });
  after(async () => {
    await program?.stop();
    await sink?.close();
    certificate?.remove();
  });

  test('registration refuses incomplete forms and a used e-mail, then creates the account', async () => {
    const client = new Client(program.url);
    assert.equal((await client.get('/auth/register')).status, 200);
    const refusals = [
      [{ ...ANA, name: '' }, 'Semua kolom harus diisi'],
      [{ ...ANA, password: 'abc12', confirm_password: 'abc12' }, 'Password minimal 6 karakter'],
      [{ ...ANA, confirm_password: 'something-else' }, 'Password dan konfirmasi tidak cocok'],
    ];
    for (const [form, message] of refusals) {
      const answer = await client.post('/auth/register', { confirm_password: form.password, ...form });
      assert.equal(answer.status, 200, message);
      assert.deepEqual(one(await client.notices(answer)), { category: 'danger', message });
    }
    const created = await register(client, ANA);
    assert.equal(created.status, 302);
    assert.equal(created.location, '/auth/login');
    assert.deepEqual(one(await client.notices(created)), { category: 'success', message: 'Akun berhasil dibuat. Silakan login.' });
    const again = await register(client, { ...ANA, name: 'Another' });
    assert.deepEqual(one(await client.notices(again)), { category: 'danger', message: 'Email sudah terdaftar di perangkat ini' });
    assert.equal(database.sql(`SELECT count(*) FROM users WHERE email = '${ANA.email}'`), '1');
    assert.match(database.sql(`SELECT password_hash FROM users WHERE email = '${ANA.email}'`), /^pbkdf2:sha256:\d+\$/);
    assert.equal(database.sql(`SELECT count(*) FROM setting s JOIN users u ON u.id = s.user_id WHERE u.email = '${ANA.email}'`), '1');
  });

  test('signing in without remember gives a browser-session cookie; logout ends it', async () => {
    const client = new Client(program.url);
    const answer = await signIn(client, ANA.email, ANA.password);
    assert.equal(answer.status, 302);
    assert.equal(answer.location, '/dashboard');
    const session = answer.setCookies.find((c) => c.startsWith('session='));
    assert.ok(session, answer.setCookies.join('\n'));
    assert.doesNotMatch(session, /Max-Age/);
    assert.match(session, /HttpOnly/);
    assert.match(session, /SameSite=Lax/);
    assert.ok(!answer.setCookies.some((c) => c.startsWith('remember_token=')));
    // Signed in: the sign-in pages send on to the dashboard.
    for (const page of ['/auth/login', '/auth/register', '/auth/forgot']) {
      assert.equal((await client.get(page)).location, '/dashboard', page);
    }
    const out = await client.get('/auth/logout');
    assert.equal(out.location, '/auth/login');
    assert.deepEqual(one(await client.notices(out)), { category: 'success', message: 'Anda telah logout' });
    assert.match((await client.get('/dashboard')).location ?? '', /^\/auth\/login\?next=/);
  });

  test('signing in with remember sets lasting session and remember-me cookies', async () => {
    const client = new Client(program.url);
    const answer = await signIn(client, ANA.email, ANA.password, { remember: true });
    assert.equal(answer.location, '/dashboard');
    assert.match(answer.setCookies.find((c) => c.startsWith('session=')) ?? '', /Max-Age=\d+/);
    const remember = answer.setCookies.find((c) => c.startsWith('remember_token='));
    assert.match(remember ?? '', /Max-Age=\d+.*HttpOnly/);
    // The remember-me cookie alone signs the browser in again.
    const later = new Client(program.url);
    later.cookies.set('remember_token', client.cookies.get('remember_token'));
    assert.equal((await later.get('/auth/login')).location, '/dashboard');
  });

  test('a wrong password, an unknown e-mail and an inactive account get the same refusal', async () => {
    await register(new Client(program.url), { name: 'Budi', email: 'budi@example.org', password: 'budi-pass' });
    database.sql(`UPDATE users SET is_active = false WHERE email = 'budi@example.org'`);
    const cases = [
      [ANA.email, 'wrong-password'],
      ['nobody@example.org', ANA.password],
      ['budi@example.org', 'budi-pass'],
    ];
    for (const [email, password] of cases) {
      const client = new Client(program.url);
      const answer = await signIn(client, email, password);
      assert.equal(answer.status, 200, email);
      assert.deepEqual(one(await client.notices(answer)), { category: 'danger', message: 'Email atau password salah' });
      assert.ok(!client.cookies.has('remember_token'));
    }
    // A success clears the failures counted from this address.
    assert.equal((await signIn(new Client(program.url), ANA.email, ANA.password)).status, 302);
  });

  test('"next" is followed only when it is a path on this server', async () => {
    const cases = [
      ['/song/?q=kasih', '/song/?q=kasih'],
      ['https://evil.example/steal', '/dashboard'],
      ['//evil.example/steal', '/dashboard'],
      ['/\\evil.example', '/dashboard'],
      ['javascript:alert(1)', '/dashboard'],
    ];
    for (const [next, expected] of cases) {
      const answer = await signIn(new Client(program.url), ANA.email, ANA.password, { next });
      assert.equal(answer.location, expected, next);
    }
  });

  test('forgot password mails a reset link that works; the account reminder mails the name', async () => {
    const client = new Client(program.url);
    const before = sink.messages.length;
    const answer = await client.post('/auth/forgot', { action: 'password', identifier: ANA.email });
    assert.equal(answer.location, '/auth/login');
    assert.deepEqual(one(await client.notices(answer)), { category: 'success', message: RESET_SENT });
    assert.equal(sink.messages.length, before + 1);
    const mail = sink.messages.at(-1);
    assert.equal(mail.secure, true);
    assert.equal(mail.subject, 'Reset Password Vesperon');
    assert.equal(mail.from, '<noreply@vesperon.test>');
    assert.deepEqual(mail.to, [`<${ANA.email}>`]);
    assert.equal(mail.headers.from, 'Vesperon <noreply@vesperon.test>');
    assert.match(mail.headers['content-type'], /^text\/plain; charset=utf-8$/);
    const link = linkIn(mail.body);
    assert.ok(link?.startsWith(`${program.url}/auth/reset-password/`), mail.body);
    assert.equal(
      mail.body,
      `Halo,\n\nKlik link berikut untuk membuat password baru Vesperon:\n\n${link}\n\nLink ini berlaku 1 jam. Abaikan email ini jika kamu tidak meminta reset password.\n`,
    );
    assert.ok(sink.logins.every((l) => l.user === 'mailer' && l.password === 'mail-secret'));
    const form = await client.get(link);
    assert.equal(form.status, 200);
    assert.match(form.text, /name="confirm_password"/);

    // By name, the account action.
    const reminder = await client.post('/auth/forgot', { action: 'account', identifier: ANA.name });
    assert.deepEqual(one(await client.notices(reminder)), { category: 'success', message: ACCOUNT_SENT });
    const note = sink.messages.at(-1);
    assert.equal(note.subject, 'Informasi Akun Vesperon');
    assert.equal(
      note.body,
      `Halo,\n\nBerikut informasi akun Vesperon yang terdaftar:\n\nNama: ${ANA.name}\nEmail login: ${ANA.email}\n\nJika kamu juga lupa password, gunakan menu Lupa Password di halaman login.\n`,
    );
    // An empty identifier.
    const empty = await client.post('/auth/forgot', { identifier: '  ' });
    assert.equal(empty.status, 200);
    assert.deepEqual(one(await client.notices(empty)), { category: 'warning', message: 'Masukkan email atau nama akun terlebih dahulu.' });
  });

  test('an unknown identifier and a known one give the same notice and only the known one gets mail', async () => {
    for (const action of ['password', 'account']) {
      const seen = [];
      for (const identifier of [ANA.email, 'nobody@example.org', 'Nobody At All']) {
        const client = new Client(program.url);
        const count = sink.messages.length;
        const answer = await client.post('/auth/forgot', { action, identifier });
        seen.push({ status: answer.status, location: answer.location, notices: await client.notices(answer), mailed: sink.messages.length - count });
      }
      assert.deepEqual(seen.map((s) => s.mailed), [1, 0, 0], action);
      const shown = seen.map(({ status, location, notices }) => ({ status, location, notices }));
      assert.deepEqual(shown[1], shown[0], action);
      assert.deepEqual(shown[2], shown[0], action);
      assert.equal(shown[0].notices[0].message, action === 'password' ? RESET_SENT : ACCOUNT_SENT);
    }
  });

  test('two reset links both work until one is used; then both are refused', async () => {
    const client = new Client(program.url);
    const links = [];
    for (let i = 0; i < 2; i++) {
      await client.post('/auth/forgot', { action: 'password', identifier: ANA.email });
      links.push(linkIn(sink.messages.at(-1).body));
      await sleep(1100); // a second apart, so the links differ
    }
    assert.notEqual(links[0], links[1]);
    for (const link of links) assert.equal((await client.get(link)).status, 200);
    const refusals = [
      [{ password: 'abc', confirm_password: 'abc' }, 'Password minimal 6 karakter.'],
      [{ password: 'baru-sekali', confirm_password: 'baru-lain' }, 'Password dan konfirmasi tidak cocok.'],
    ];
    for (const [form, message] of refusals) {
      const answer = await client.post(links[1], form);
      assert.equal(answer.status, 200);
      assert.deepEqual(one(await client.notices(answer)), { category: 'warning', message });
    }
    const saved = await client.post(links[1], { password: 'baru-sekali', confirm_password: 'baru-sekali' });
    assert.equal(saved.location, '/auth/login');
    assert.deepEqual(one(await client.notices(saved)), { category: 'success', message: 'Password berhasil diubah. Silakan login dengan password baru.' });
    for (const link of links) {
      for (const method of ['GET', 'POST']) {
        const answer = await client.request(method, link, { form: { password: 'lagi-lagi', confirm_password: 'lagi-lagi' } });
        assert.equal(answer.location, '/auth/forgot', `${method} ${link}`);
        assert.deepEqual(one(await client.notices(answer)), { category: 'danger', message: USED });
      }
    }
    assert.equal((await signIn(new Client(program.url), ANA.email, ANA.password)).status, 200);
    assert.equal((await signIn(new Client(program.url), ANA.email, 'baru-sekali')).location, '/dashboard');
    ANA.password = 'baru-sekali';
  });

  test('two requests using one link at the same moment change the password once', async () => {
    const client = new Client(program.url);
    await register(client, { name: 'Eva', email: 'eva@example.org', password: 'eva-pass' });
    await client.post('/auth/forgot', { action: 'password', identifier: 'eva@example.org' });
    const link = linkIn(sink.messages.at(-1).body);
    const answers = await Promise.all(['first-new', 'second-new'].map((password) =>
      new Client(program.url).post(link, { password, confirm_password: password })));
    assert.deepEqual(answers.map((a) => a.location).sort(), ['/auth/forgot', '/auth/login']);
    const winner = answers.findIndex((a) => a.location === '/auth/login');
    const passwords = ['first-new', 'second-new'];
    assert.equal((await signIn(new Client(program.url), 'eva@example.org', passwords[winner])).location, '/dashboard');
    assert.equal((await signIn(new Client(program.url), 'eva@example.org', passwords[1 - winner])).status, 200);
  });

  test('a link used 3601 seconds after it was made is expired; an altered one is invalid', async () => {
    const client = new Client(program.url);
    await register(client, { name: 'Dora', email: 'dora@example.org', password: 'dora-pass' });
    await client.post('/auth/forgot', { action: 'password', identifier: 'dora@example.org' });
    const link = linkIn(sink.messages.at(-1).body);
    const token = link.slice(link.lastIndexOf('/') + 1);
    const [payload] = token.split('.');
    // The same claim signed as the program signs it, but dated 3601 s ago.
    const sign = (seconds) => {
      const stamp = Buffer.alloc(8);
      stamp.writeBigUInt64BE(BigInt(seconds));
      let start = 0;
      while (start < 7 && stamp[start] === 0) start++;
      const signed = `${payload}.${stamp.subarray(start).toString('base64url')}`;
      const key = createHmac('sha256', SECRET_KEY).update('timed:vesperon-password-reset').digest();
      return `${signed}.${createHmac('sha256', key).update(signed).digest('base64url')}`;
    };
    const now = Math.floor(Date.now() / 1000);
    assert.equal((await client.get(`/auth/reset-password/${sign(now - 3500)}`)).status, 200);
    const expired = await client.get(`/auth/reset-password/${sign(now - 3601)}`);
    assert.equal(expired.location, '/auth/forgot');
    assert.deepEqual(one(await client.notices(expired)), { category: 'warning', message: 'Link reset password sudah kedaluwarsa. Minta link baru.' });
    const altered = await client.get(`/auth/reset-password/${token.slice(0, -2)}xx`);
    assert.deepEqual(one(await client.notices(altered)), { category: 'danger', message: 'Link reset password tidak valid.' });
  });

  test('an SMTP server that refuses gives the sending-failed warnings', async () => {
    await register(new Client(program.url), { name: 'Carla', email: 'carla@example.org', password: 'carla-pass' });
    sink.refuse = true;
    try {
      const cases = [
        ['password', 'Email reset gagal dikirim. Periksa konfigurasi SMTP.'],
        ['account', 'Akun ditemukan, tetapi email gagal dikirim. Periksa konfigurasi SMTP.'],
      ];
      for (const [action, message] of cases) {
        const client = new Client(program.url);
        const answer = await client.post('/auth/forgot', { action, identifier: 'carla@example.org' });
        assert.equal(answer.location, '/auth/login');
        assert.deepEqual(one(await client.notices(answer)), { category: 'warning', message });
      }
    } finally {
      sink.refuse = false;
    }
  });

  test('a cross-site post with the session cookie is refused; the same post from this site passes', async () => {
    const client = new Client(program.url);
    await signIn(client, ANA.email, ANA.password);
    const form = { action: 'password', identifier: 'cross-site@example.org' };
    for (const headers of [{ Origin: 'https://evil.example' }, { Referer: 'https://evil.example/page' }, { Origin: 'null' }]) {
      const answer = await client.post('/auth/forgot', form, { headers });
      assert.equal(answer.status, 403, JSON.stringify(headers));
      assert.match(answer.text, /dikirim dari situs lain/);
    }
    assert.equal((await client.post('/auth/forgot', form, { headers: { Origin: program.url } })).status, 302);
    // Without the cookies there is no session to abuse.
    assert.equal((await new Client(program.url).post('/auth/forgot', form, { headers: { Origin: 'https://evil.example' } })).status, 302);
  });

  test('failed sign-ins are throttled after five, answered 429, and a success clears the count', async () => {
    const email = 'throttle@example.org';
    await register(new Client(program.url), { name: 'Tiara', email, password: 'tiara-pass' });
    for (let i = 0; i < 5; i++) assert.equal((await signIn(new Client(program.url), email, `wrong-${i}`)).status, 200, `failure ${i}`);
    const client = new Client(program.url);
    const waiting = await signIn(client, email, 'tiara-pass');
    assert.equal(waiting.status, 429);
    assert.equal(waiting.headers.get('retry-after'), '1');
    assert.deepEqual(one(await client.notices(waiting)), {
      category: 'danger',
      message: 'Terlalu banyak percobaan yang gagal. Tunggu 1 detik sebelum mencoba lagi.',
    });
    await sleep(1100);
    assert.equal((await signIn(new Client(program.url), email, 'tiara-pass')).location, '/dashboard');
    // Counted afresh: five more failures pass before the next wait.
    for (let i = 0; i < 5; i++) assert.equal((await signIn(new Client(program.url), email, `again-${i}`)).status, 200, `failure ${i}`);
    assert.equal((await signIn(new Client(program.url), email, 'again-x')).status, 429);
  });

  test('forgot-password requests are throttled the same way', async () => {
    for (let i = 0; i < 5; i++) {
      assert.equal((await new Client(program.url).post('/auth/forgot', { identifier: 'flood@example.org' })).status, 302, `request ${i}`);
    }
    const answer = await new Client(program.url).post('/auth/forgot', { identifier: 'flood@example.org' });
    assert.equal(answer.status, 429);
    assert.match(answer.text, /Terlalu banyak percobaan/);
  });
});

describe('accounts without mail, in production', { skip, concurrency: false }, () => {
  let program;
  let data;
  before(async () => {
    data = scratchDatabase();
    program = await startProgram({ config: 'production', env: { DATABASE_URL: data.url, PUBLIC_BASE_URL: 'https://vesperon.example/' }, withLibrary: false });
  });
  after(async () => {
    await program?.stop();
    data?.drop();
  });

  test('mail not configured: the same notice for known and unknown identifiers, nothing shown of the account', async () => {
    await register(new Client(program.url), ANA);
    const cases = [
      ['password', { category: 'warning', message: 'Auto-email belum dikonfigurasi.' }],
      ['account', { category: 'success', message: NEUTRAL }],
      ['other', { category: 'success', message: NEUTRAL }],
    ];
    for (const [action, expected] of cases) {
      for (const identifier of [ANA.email, 'nobody@example.org']) {
        const client = new Client(program.url);
        const answer = await client.post('/auth/forgot', { action, identifier });
        assert.equal(answer.location, '/auth/login');
        assert.deepEqual(one(await client.notices(answer)), expected, `${action} ${identifier}`);
      }
    }
  });

  test('behind a proxy, posts from the public address pass and other sites are refused', async () => {
    const client = new Client(program.url);
    await client.get('/auth/login?lang=en'); // a session cookie
    assert.ok(client.cookies.has('session'));
    const form = { identifier: 'proxy@example.org' };
    assert.equal((await client.post('/auth/forgot', form, { headers: { Origin: 'https://vesperon.example' } })).status, 302);
    assert.equal((await client.post('/auth/forgot', form, { headers: { Origin: 'https://vesperon.example.evil' } })).status, 403);
  });

  test('cookies are Secure in the hosted configuration', async () => {
    const client = new Client(program.url);
    const answer = await signIn(client, ANA.email, ANA.password, { remember: true });
    const cookies = [...answer.setCookies];
    // Without a remembered Library the sign-in completes on the Library setup page.
    if (answer.location === '/auth/library-setup') {
      const done = await client.post('/auth/library-setup', { library_path: path.join(program.folder, 'data') });
      cookies.push(...done.setCookies);
      assert.equal(done.location, '/dashboard');
    } else {
      assert.equal(answer.location, '/dashboard');
    }
    for (const name of ['session', 'remember_token']) {
      const cookie = cookies.find((c) => c.startsWith(`${name}=`)) ?? '';
      assert.match(cookie, /; Secure/, name);
      assert.match(cookie, /; HttpOnly/, name);
      assert.match(cookie, /; SameSite=Lax/, name);
    }
  });
});

describe('the desktop configuration', { concurrency: false }, () => {
  test('still signs its workspace account in and keeps the forgotten-account hint', async () => {
    const program = await startProgram({ config: 'desktop', env: { VESPERON_USE_LOCAL_DB: '1' } });
    try {
      const client = new Client(program.url);
      const first = await client.get('/auth/login');
      assert.equal(first.location, '/studio');
      assert.equal((await client.get('/studio')).status, 200);
      // Desktop cookies carry no Secure flag (the shell speaks plain HTTP) and no cross-site check.
      assert.ok(first.setCookies.every((c) => !/; Secure/.test(c)), first.setCookies.join('\n'));
      const anonymous = new Client(program.url);
      const answer = await anonymous.post('/auth/forgot', { action: 'account', identifier: 'Vesperon' }, { headers: { Host: 'desktop.example' } });
      assert.equal(answer.location, '/auth/login');
      assert.deepEqual(one(await anonymous.notices(answer, { Host: 'desktop.example' })), {
        category: 'info',
        message: 'Akun ditemukan. Email login: wo*******@vesperon.invalid. Auto-email belum dikonfigurasi.',
      });
    } finally {
      await program.stop();
    }
  });
});

after(() => database?.drop());
