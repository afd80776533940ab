// A small SMTP server for the tests: EHLO, STARTTLS with a throwaway certificate, AUTH PLAIN and
// LOGIN, one or more messages per connection. It records what it received and can be told to
// refuse messages (550 after DATA).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

/** A self-signed certificate for 127.0.0.1; `caFile` is what the client is told to trust. */
export function makeTestCertificate() {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-smtp-cert-'));
  const keyFile = path.join(folder, 'key.pem');
  const caFile = path.join(folder, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', caFile, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  return { key: readFileSync(keyFile), cert: readFileSync(caFile), caFile, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

export async function startSmtpSink({ key, cert, user, password }) {
  const sink = { messages: [], logins: [], refuse: false, tlsUsed: [] };
  const server = net.createServer((raw) => serve(raw, sink, { key, cert, user, password }));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  sink.port = server.address().port;
  sink.close = () => new Promise((resolve) => server.close(resolve));
  return sink;
}

function serve(raw, sink, options) {
  let socket = raw;
  let buffer = '';
  let secure = false;
  let data = null; // lines of the message while in DATA
  let envelope = { from: '', to: [] };
  let pendingAuth = null;
  const reply = (line) => socket.write(`${line}\r\n`);
  const onLine = (line) => {
    if (data !== null) {
      if (line === '.') {
        const text = data.map((l) => `${l}\r\n`).join('');
        data = null;
        if (sink.refuse) return reply('550 5.7.1 Message refused by the test sink');
        sink.messages.push({ ...envelope, text, ...parseMessage(text), secure });
        envelope = { from: '', to: [] };
        return reply('250 2.0.0 Queued');
      }
      data.push(line.startsWith('..') ? line.slice(1) : line);
      return;
    }
    if (pendingAuth) return pendingAuth(line);
    const [verb] = line.split(' ');
    switch (verb.toUpperCase()) {
      case 'EHLO':
      case 'HELO':
        return socket.write(`250-sink\r\n${secure ? '' : '250-STARTTLS\r\n'}250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n`);
      case 'STARTTLS': {
        reply('220 2.0.0 Ready to start TLS');
        socket.removeAllListeners('data');
        const secured = new tls.TLSSocket(raw, { isServer: true, key: options.key, cert: options.cert });
        secured.on('error', () => {});
        secured.on('data', onData);
        socket = secured;
        secure = true;
        sink.tlsUsed.push(true);
        return;
      }
      case 'AUTH':
        return auth(line.split(' ').slice(1));
      case 'MAIL':
        if (!secure) return reply('530 5.7.0 Must issue a STARTTLS command first');
        envelope.from = line.slice(line.indexOf(':') + 1).trim();
        return reply('250 2.1.0 Ok');
      case 'RCPT':
        envelope.to.push(line.slice(line.indexOf(':') + 1).trim());
        return reply('250 2.1.5 Ok');
      case 'DATA':
        data = [];
        return reply('354 End data with <CR><LF>.<CR><LF>');
      case 'QUIT':
        reply('221 2.0.0 Bye');
        return socket.end();
      default:
        return reply('250 Ok');
    }
  };
  const checkLogin = (user, password) => {
    sink.logins.push({ user, password });
    pendingAuth = null;
    reply(user === options.user && password === options.password ? '235 2.7.0 Authenticated' : '535 5.7.8 Bad credentials');
  };
  const auth = ([mechanism, initial]) => {
    const plain = (b64) => {
      const [, user, password] = Buffer.from(b64, 'base64').toString().split('\0');
      checkLogin(user, password);
    };
    if (mechanism.toUpperCase() === 'PLAIN') {
      if (initial) return plain(initial);
      pendingAuth = plain;
      return reply('334 ');
    }
    let user = initial ? Buffer.from(initial, 'base64').toString() : null;
    const askPassword = () => {
      pendingAuth = (line) => checkLogin(user, Buffer.from(line, 'base64').toString());
      reply('334 UGFzc3dvcmQ6');
    };
    if (user !== null) return askPassword();
    pendingAuth = (line) => {
      user = Buffer.from(line, 'base64').toString();
      askPassword();
    };
    return reply('334 VXNlcm5hbWU6');
  };
  function onData(chunk) {
    buffer += chunk.toString('utf8');
    let at;
    while ((at = buffer.indexOf('\r\n')) >= 0) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 2);
      onLine(line);
    }
  }
  raw.on('error', () => {});
  raw.on('data', onData);
  reply('220 sink ESMTP test');
}

function parseMessage(text) {
  const split = text.indexOf('\r\n\r\n');
  const headers = {};
  for (const line of text.slice(0, split).split('\r\n')) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { headers, subject: headers.subject, body: text.slice(split + 4).replaceAll('\r\n', '\n') };
}
