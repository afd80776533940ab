// The built program in the hosted-like configuration ("development" with a PostgreSQL database of
// its own and a SECRET_KEY) on free loopback ports, and a small cookie-keeping HTTP client.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const SECRET_KEY = 'auth-suite-secret-key';
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function programBin() {
  const candidates = [process.env.VESPERON_BIN, ...['release', 'debug'].map((b) => path.join(root, 'build', b, 'src/launcher/vesperon'))];
  const found = candidates.find((candidate) => candidate && existsSync(candidate));
  if (!found) throw new Error('the vesperon program is not built (set VESPERON_BIN)');
  return found;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** A database of its own on the test cluster; nothing when no cluster is named. */
export function scratchDatabase() {
  const admin = process.env.VESPERON_TEST_POSTGRES_URL;
  if (!admin) return null;
  const name = `vt_auth_${process.pid}_${Date.now()}`;
  execFileSync('psql', [admin, '-qc', `CREATE DATABASE ${name}`], { stdio: 'ignore' });
  const url = new URL(admin);
  url.pathname = `/${name}`;
  return {
    url: url.toString(),
    sql: (statement) => execFileSync('psql', [url.toString(), '-qtAc', statement]).toString().trim(),
    drop: () => execFileSync('psql', [admin, '-qc', `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`], { stdio: 'ignore' }),
  };
}

export async function startProgram({ config = 'development', env = {}, withLibrary = true } = {}) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-auth-'));
  const library = path.join(folder, 'Library');
  if (withLibrary) mkdirSync(library, { recursive: true });
  // Outside the desktop the remembered Library lives in the user's application data: a folder of
  // this run's own, never the real one.
  const appData = path.join(folder, 'appdata');
  mkdirSync(path.join(appData, 'Vesperon'), { recursive: true });
  if (withLibrary) writeFileSync(path.join(appData, 'Vesperon', 'config.json'), JSON.stringify({ library_dir: library }));
  const port = await freePort();
  const childEnv = {
    ...process.env,
    VESPERON_CONFIG: config,
    VESPERON_NO_BROWSER: '1',
    VESPERON_HTTP_PORT: String(port),
    VESPERON_HTTPS_PORT: String(await freePort()),
    VESPERON_INSTALL_ROOT: path.join(folder, 'install'),
    VESPERON_LIBRARY_DIR: library,
    SECRET_KEY,
    LOCALAPPDATA: appData,
    HOME: folder,
    // The launcher would otherwise keep the accounts in a SQLite file in the Library.
    VESPERON_USE_LOCAL_DB: config === 'desktop' ? '1' : '0',
    ...env,
  };
  for (const name of ['MAIL_SERVER', 'MAIL_USERNAME', 'MAIL_PASSWORD', 'MAIL_DEFAULT_SENDER', 'PUBLIC_BASE_URL']) {
    if (!(name in env)) delete childEnv[name];
  }
  if (!withLibrary) delete childEnv.VESPERON_LIBRARY_DIR;
  let log = '';
  const child = spawn(programBin(), [], { stdio: ['ignore', 'ignore', 'pipe'], env: childEnv });
  child.stderr.on('data', (chunk) => (log += chunk));
  const url = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    }
    rmSync(folder, { recursive: true, force: true });
  };
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && child.exitCode === null) {
    try {
      const answer = await fetch(`${url}/auth/login`, { redirect: 'manual', signal: AbortSignal.timeout(2000) });
      if (answer.status > 0) return { url, port, folder, stop, log: () => log };
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  await stop();
  throw new Error(`the program did not start: ${log}`);
}

/** A browser-like client: keeps cookies, never follows redirects, sends forms. */
export class Client {
  constructor(base) {
    this.base = base;
    this.cookies = new Map();
  }
  async request(method, target, { form, headers = {} } = {}) {
    const allHeaders = { ...headers };
    if (this.cookies.size) allHeaders.Cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    let body;
    if (form && method !== 'GET') {
      body = new URLSearchParams(form).toString();
      allHeaders['Content-Type'] = 'application/x-www-form-urlencoded';
    }
    // fetch writes its own Host header; node:http sends the one a test names.
    const answer = allHeaders.Host
      ? await rawRequest(new URL(target, this.base), method, allHeaders, body)
      : await fetch(new URL(target, this.base), { method, headers: allHeaders, body, redirect: 'manual' });
    const setCookies = answer.headers.getSetCookie();
    for (const line of setCookies) {
      const [pair, ...attributes] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const gone = attributes.some((a) => /^\s*max-age=0\s*$/i.test(a));
      if (gone || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    const text = await answer.text();
    return { status: answer.status, location: answer.headers.get('location'), headers: answer.headers, setCookies, text };
  }
  get(target, options) {
    return this.request('GET', target, options);
  }
  post(target, form, options = {}) {
    return this.request('POST', target, { ...options, form });
  }
  /** Follows one redirect and answers the notices of the page it lands on. */
  async notices(answer, headers = {}) {
    const page = answer.location ? await this.get(answer.location, { headers }) : answer;
    return [...page.text.matchAll(/<div class="notice notice-(\w+)" role="status">([^<]*)<\/div>/g)].map((m) => ({
      category: m[1],
      message: decode(m[2]),
    }));
  }
}

export function decode(html) {
  return html.replaceAll('&quot;', '"').replaceAll('&#39;', "'").replaceAll('&lt;', '<').replaceAll('&gt;', '>').replaceAll('&amp;', '&');
}

function rawRequest(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => {
        const cookies = [response.headers['set-cookie'] ?? []].flat();
        resolve({
          status: response.statusCode,
          headers: { get: (name) => response.headers[name.toLowerCase()] ?? null, getSetCookie: () => cookies },
          text: async () => text,
        });
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}
