// The API page: the account's remote-control key (copy, QR code, replace) and the description of the
// control API with examples, read from the server's own OpenAPI document. Key management lives here
// because there is no settings page yet.
import './api.css';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { jsonHeaders } from '../lib/api';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import liveStateReadme from '../live/README.md?raw';
import { copyText, QrCode } from './outputs_panel';

interface RemoteKey {
  key: string;
  version: number;
  api_base: string;
}

interface ApiContext extends BaseContext {
  remote_key: RemoteKey;
}

interface Operation {
  method: string;
  path: string;
  operationId: string;
  summary: string;
}

// The document's summaries are English; the Indonesian page names each operation itself.
const SUMMARIES_ID: Record<string, string> = {
  getStatus: 'Yang tampil di proyektor sekarang, dan urutan ibadah yang terbuka',
  next: 'Slide berikutnya (ke item berikutnya di akhir item)',
  previous: 'Slide sebelumnya',
  black: 'Layar hitam nyala/mati (seperti tombol di Studio)',
  blank: 'Sembunyikan teks, latar tetap, nyala/mati',
  logo: 'Tampilkan logo nyala/mati (ditolak Studio bila belum ada logo)',
  clear: 'Kosongkan semua output',
  goTo: 'Tayangkan item n (dan slide m) dari urutan ibadah yang terbuka',
  showMessage: 'Tampilkan pesan teks sebagai slide sekali pakai',
  listPlaylists: 'Urutan ibadah akun ini',
  openPlaylist: 'Buka urutan ibadah di Studio',
  liveEvents: 'Server-sent events: satu event "live_state" per perubahan, dimulai dengan keadaan sekarang',
  openapi: 'Dokumen ini',
};

const LABELS = {
  id: {
    title: 'API kendali jarak jauh',
    intro:
      'Tombol, stream deck, dan program lain dapat menjalankan Studio lewat API HTTP ini. Setiap permintaan membawa kunci di bawah. Studio harus terbuka agar perintah dijalankan.',
    key: 'Kunci remote',
    key_hint:
      'Kunci ini hanya membuka API ini (bukan halaman atau output). Simpan seperti kata sandi. Halaman pengaturan belum ada, jadi kunci dikelola di sini.',
    copy: 'Salin kunci',
    copied: 'Tersalin',
    rotate: 'Ganti kunci',
    rotating: 'Mengganti kunci…',
    rotate_confirm: 'Ganti kunci? Semua perangkat yang memakai kunci lama akan ditolak.',
    rotated: 'Kunci baru dibuat. Kunci lama tidak berlaku lagi.',
    rotate_failed: 'Kunci gagal diganti.',
    qr_hint: 'Kode QR: alamat status dengan kunci, untuk dipindai perangkat.',
    routes: 'Perintah dan alamat',
    loading: 'Memuat dokumen API…',
    load_failed: 'Dokumen API gagal dimuat.',
    examples: 'Contoh',
    curl: 'curl',
    deck: 'Stream deck (permintaan HTTP)',
    deck_hint: 'Atur tombol sebagai permintaan HTTP POST ke alamat ini; perangkat yang tidak bisa memakai header dapat menaruh kunci di alamat (?key=).',
    events: 'Aliran kejadian',
    events_hint: 'Setiap perubahan tampilan dikirim sebagai server-sent event "live_state". Program yang memakai Socket.IO menerima "vesperon_live_state".',
    live_state: 'Format live state',
    openapi: 'Dokumen OpenAPI 3.1',
    limits: 'Paling banyak 20 perintah per detik per kunci (lebih dari itu: 429). Tanpa Studio terbuka: 409.',
  },
  en: {
    title: 'Remote-control API',
    intro:
      'Button boxes, stream decks and other programs can drive the Studio through this HTTP API. Every request carries the key below. The Studio must be open for commands to be carried out.',
    key: 'Remote key',
    key_hint:
      'This key opens this API only (no page, no output). Keep it like a password. There is no settings page yet, so the key is managed here.',
    copy: 'Copy key',
    copied: 'Copied',
    rotate: 'Replace key',
    rotating: 'Replacing the key…',
    rotate_confirm: 'Replace the key? Every device using the old key will be refused.',
    rotated: 'A new key was made. The old key no longer works.',
    rotate_failed: 'The key could not be replaced.',
    qr_hint: 'QR code: the status address with the key, for a device to scan.',
    routes: 'Commands and addresses',
    loading: 'Loading the API document…',
    load_failed: 'The API document could not be loaded.',
    examples: 'Examples',
    curl: 'curl',
    deck: 'Stream deck (HTTP request)',
    deck_hint: 'Set a button to an HTTP POST request to this address; devices that cannot set headers may put the key in the address (?key=).',
    events: 'Event stream',
    events_hint: 'Every change of the picture is sent as the server-sent event "live_state". Programs speaking Socket.IO receive "vesperon_live_state".',
    live_state: 'The live-state format',
    openapi: 'OpenAPI 3.1 document',
    limits: 'At most 20 commands per second per key (beyond that: 429). With no Studio open: 409.',
  },
};

function operationsOf(document: unknown): Operation[] {
  const paths = (document as { paths?: Record<string, Record<string, { summary?: string; operationId?: string }>> })?.paths ?? {};
  const out: Operation[] = [];
  for (const [path, methods] of Object.entries(paths)) {
    for (const [method, operation] of Object.entries(methods)) {
      out.push({ method: method.toUpperCase(), path, operationId: operation.operationId ?? '', summary: operation.summary ?? '' });
    }
  }
  return out;
}

function ApiPage({ context }: { context: ApiContext }) {
  const l = LABELS[context.active_language === 'en' ? 'en' : 'id'];
  const [remote, setRemote] = useState<RemoteKey>(context.remote_key);
  const [copied, setCopied] = useState(false);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<{ ok: boolean; text: string } | null>(null);
  const [operations, setOperations] = useState<Operation[] | 'loading' | 'failed'>('loading');

  useEffect(() => {
    fetch('/api/v1/openapi.json')
      .then((response) => (response.ok ? response.json() : Promise.reject(new Error(String(response.status)))))
      .then((document) => setOperations(operationsOf(document)))
      .catch(() => setOperations('failed'));
  }, []);

  const rotate = async () => {
    if (!window.confirm(l.rotate_confirm)) return;
    setBusy(true);
    try {
      const response = await fetch('/api/key/rotate', { method: 'POST', headers: jsonHeaders() });
      if (!response.ok) throw new Error(String(response.status));
      setRemote((await response.json()) as RemoteKey);
      setNotice({ ok: true, text: l.rotated });
    } catch {
      setNotice({ ok: false, text: l.rotate_failed });
    } finally {
      setBusy(false);
    }
  };

  const base = remote.api_base;
  const statusUrl = `${base}/status?key=${encodeURIComponent(remote.key)}`;
  const curl = [
    `curl -H "Authorization: Bearer ${remote.key}" ${base}/status`,
    `curl -X POST -H "Authorization: Bearer ${remote.key}" ${base}/next`,
    `curl -X POST -H "Authorization: Bearer ${remote.key}" -H "Content-Type: application/json" \\\n  -d '{"item": 2, "slide": 1}' ${base}/goto`,
    `curl -X POST -H "Authorization: Bearer ${remote.key}" -H "Content-Type: application/json" \\\n  -d '{"text": "Mobil B 1234 XY ditunggu di parkiran", "placement": "lower_third"}' ${base}/message`,
    `curl -N -H "Authorization: Bearer ${remote.key}" ${base}/events`,
  ].join('\n\n');
  const deck = [`POST ${base}/next?key=${remote.key}`, `POST ${base}/previous?key=${remote.key}`, `POST ${base}/black?key=${remote.key}`].join('\n');

  return (
    <div class="api-shell">
      <AppNav current="api" />
      <main class="api-main">
        <section class="panel wide">
          <h2>{l.title}</h2>
          <p>{l.intro}</p>
          <p class="muted">{l.limits}</p>
        </section>
        <section class="panel" id="remote-key">
          <h2>{l.key}</h2>
          <div class="api-key">
            <QrCode text={statusUrl} />
            <div class="api-key-body">
              <input readOnly id="remote-key-value" value={remote.key} onFocus={(event) => (event.currentTarget as HTMLInputElement).select()} />
              <div class="api-row">
                <button
                  id="remote-key-copy"
                  onClick={async () => {
                    setCopied(await copyText(remote.key));
                    window.setTimeout(() => setCopied(false), 1500);
                  }}
                >
                  {copied ? l.copied : l.copy}
                </button>
                <button id="remote-key-rotate" class="danger" disabled={busy} onClick={rotate}>
                  {busy ? l.rotating : l.rotate}
                </button>
              </div>
              {notice && (
                <p role="status" class={notice.ok ? 'muted' : 'api-error'}>
                  {notice.text}
                </p>
              )}
              <p class="muted">{l.key_hint}</p>
              <p class="muted">{l.qr_hint}</p>
            </div>
          </div>
        </section>
        <section class="panel">
          <h2>{l.routes}</h2>
          {operations === 'loading' && <p role="status">{l.loading}</p>}
          {operations === 'failed' && <p class="api-error">{l.load_failed}</p>}
          {Array.isArray(operations) && (
            <table class="api-routes">
              <tbody>
                {operations.map((operation) => (
                  <tr key={`${operation.method} ${operation.path}`}>
                    <td>
                      <code>
                        {operation.method} /api/v1{operation.path}
                      </code>
                    </td>
                    <td>{(context.active_language !== 'en' && SUMMARIES_ID[operation.operationId]) || operation.summary}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <p>
            <a href="/api/v1/openapi.json" target="_blank" rel="noopener">
              {l.openapi}
            </a>{' '}
            · <a href="#live-state">{l.live_state}</a>
          </p>
        </section>
        <section class="panel wide">
          <h2>{l.examples}</h2>
          <h3>{l.curl}</h3>
          <pre id="example-curl">{curl}</pre>
          <h3>{l.deck}</h3>
          <p class="muted">{l.deck_hint}</p>
          <pre id="example-deck">{deck}</pre>
          <h3>{l.events}</h3>
          <p class="muted">{l.events_hint}</p>
        </section>
        <section class="panel wide" id="live-state">
          <h2>{l.live_state}</h2>
          <pre>{liveStateReadme}</pre>
        </section>
      </main>
    </div>
  );
}

const context = boot<ApiContext>();
render(<ApiPage context={context} />, appRoot());
