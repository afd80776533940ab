// The Studio's notice that a server of the desktop program stopped. The program restarts a stopped
// server by itself (after a back-off) and reports every stop at GET /server-status; this notice
// polls it and tells the operator which server stopped, when, why, and whether it runs again, in
// the page's language. While the page's own server does not answer at all, it says that instead.
// Only the desktop program supervises its servers: an answer with "supervised" false (headless) or
// a 404 (an assembly without the launcher) ends the polling, and nothing is shown. A dismissed notice comes back only for a new stop.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { jsonHeaders } from './api';
import { readContext } from './context';

export interface ServerEntry {
  name: string;
  port: number;
  state: 'starting' | 'running' | 'restarting';
  restarts: number;
  last_stop: { at: number; reason: string } | null;
  retry_at: number | null;
}

const POLL_MS = 5000;
const DISMISSED_KEY = 'vesperon.server-status.dismissed';

type Language = 'id' | 'en';
const TEXT: Record<Language, Record<string, string>> = {
  id: {
    title: 'Server sempat berhenti',
    http: 'Server Studio (HTTP, port {port})',
    https: 'Server ponsel (HTTPS, port {port})',
    restarting: '{server} berhenti pukul {time} dan sedang dijalankan ulang otomatis.',
    running: '{server} berhenti pukul {time} dan sudah berjalan lagi (dijalankan ulang {count}×).',
    reason: 'Penyebab: {reason}',
    unreachable: 'Server Vesperon tidak menjawab. Program sedang menjalankannya ulang; halaman ini tersambung lagi dengan sendirinya.',
    dismiss: 'Tutup',
  },
  en: {
    title: 'A server stopped',
    http: 'Studio server (HTTP, port {port})',
    https: 'Phone server (HTTPS, port {port})',
    restarting: '{server} stopped at {time} and is being restarted automatically.',
    running: '{server} stopped at {time} and is running again (restarted {count}×).',
    reason: 'Cause: {reason}',
    unreachable: 'The Vesperon server is not answering. The program is restarting it; this page reconnects by itself.',
    dismiss: 'Dismiss',
  },
};

function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? ''));
}

/** One line per server that has stopped since the program started. */
export function stopLines(servers: ServerEntry[], language: Language): string[][] {
  const text = TEXT[language];
  const locale = language === 'en' ? 'en-GB' : 'id-ID';
  return servers
    .filter((server) => server.restarts > 0 && server.last_stop)
    .map((server) => {
      const name = fill(text[server.name] ?? server.name, { port: server.port });
      const time = new Date(server.last_stop!.at).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
      const what = fill(server.state === 'restarting' ? text.restarting : text.running, { server: name, time, count: server.restarts });
      return [what, fill(text.reason, { reason: server.last_stop!.reason })];
    });
}

const totalStops = (servers: ServerEntry[]) => servers.reduce((sum, server) => sum + server.restarts, 0);

export function ServerStatusNotice() {
  const language: Language = readContext().active_language === 'en' ? 'en' : 'id';
  const [servers, setServers] = useState<ServerEntry[]>([]);
  const [unreachable, setUnreachable] = useState(false);
  const [dismissed, setDismissed] = useState(() => Number(sessionStorage.getItem(DISMISSED_KEY) ?? 0));

  useEffect(() => {
    let ended = false;
    let supervised = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const response = await fetch('/server-status', { headers: jsonHeaders(), cache: 'no-store', signal: AbortSignal.timeout(4000) });
        if (response.status === 404) ended = true;
        if (response.ok && (response.headers.get('Content-Type') ?? '').includes('json')) {
          const answer = (await response.json()) as { supervised?: boolean; servers?: ServerEntry[] };
          if (answer.supervised === false) ended = true;
          supervised = !ended;
          setServers(Array.isArray(answer.servers) ? answer.servers : []);
          setUnreachable(false);
        }
      } catch {
        // No answer at all: the page's own server is down, and the program is bringing it back.
        if (supervised) setUnreachable(true);
      }
      if (!ended) timer = setTimeout(poll, POLL_MS);
    };
    void poll();
    return () => {
      ended = true;
      clearTimeout(timer);
    };
  }, []);

  const text = TEXT[language];
  const stops = totalStops(servers);
  const lines = stops > dismissed ? stopLines(servers, language) : [];
  if (!unreachable && lines.length === 0) return null;
  const dismiss = () => {
    sessionStorage.setItem(DISMISSED_KEY, String(stops));
    setDismissed(stops);
  };
  return (
    <div class="notices server-status-notices">
      {unreachable && (
        <div class="notice notice-danger server-unreachable" role="alert">
          {text.unreachable}
        </div>
      )}
      {lines.length > 0 && (
        <div class="notice notice-warning server-status-notice" role="alert">
          <strong>{text.title}</strong>
          {lines.map(([what, reason]) => (
            <p key={what}>
              {what}
              <br />
              <small class="muted">{reason}</small>
            </p>
          ))}
          <button type="button" class="server-status-dismiss" onClick={dismiss}>
            {text.dismiss}
          </button>
        </div>
      )}
    </div>
  );
}

/** Mounts the notice in a container of its own at the end of the page. */
export function mountServerStatusNotice(): void {
  const host = document.createElement('div');
  host.id = 'server-status';
  document.body.appendChild(host);
  render(<ServerStatusNotice />, host);
}
