// The settings page: appearance (theme, font and colour, each applied and saved at once), the language
// (a quick switch that reloads every page in the new language), the time zone, the workspace name and
// logo, the Library folder with the desktop folder picker and a moved-bytes progress bar, and backups
// (setting/backup.tsx).
import './setting.css';
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../lib/api';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { desktopBridge, desktopCall } from '../lib/desktop';
import { applyTheme } from '../lib/theme';
import { BackupSection } from './setting/backup';
import { formatBytes } from './setting/format';
import { settingLabel as l } from './setting/labels';

interface SettingRecord {
  font?: string | null;
  theme?: string | null;
  logo?: string | null;
  language?: string | null;
  timezone?: string | null;
  primary_color?: string | null;
}
interface SettingContext extends BaseContext {
  settings?: SettingRecord;
  owner?: { name?: string; logo?: string | null };
  library_path?: string;
  active_library_path?: string;
}
interface Reply {
  error?: string;
  message?: string;
  settings?: SettingRecord & { name?: string };
  library_path?: string;
  active_library_path?: string;
}
interface MoveStatus {
  running: boolean;
  total_bytes?: number;
  moved_bytes?: number;
}
type Notice = { ok: boolean; text: string } | null;

// Fonts found on nearly every machine, for the browser (the desktop program lists the installed ones).
const COMMON_FONTS = ['Inter', 'Arial', 'DejaVu Sans', 'Georgia', 'Helvetica', 'Liberation Sans', 'Noto Sans',
  'Open Sans', 'Roboto', 'Segoe UI', 'Tahoma', 'Times New Roman', 'Trebuchet MS', 'Verdana'];
const FALLBACK_ZONES = ['Asia/Jakarta', 'Asia/Makassar', 'Asia/Jayapura', 'Asia/Singapore', 'Australia/Sydney',
  'Europe/Amsterdam', 'Europe/London', 'America/New_York', 'America/Los_Angeles', 'UTC'];
const THEMES = ['dark', 'light', 'system'] as const;

function timeZones(): string[] {
  try {
    const zones = (Intl as unknown as { supportedValuesOf?: (key: string) => string[] }).supportedValuesOf?.('timeZone');
    if (zones && zones.length) return zones.includes('UTC') ? zones : [...zones, 'UTC'];
  } catch {
    /* an older engine: the short list below */
  }
  return FALLBACK_ZONES;
}

async function send(url: string, body: FormData | Record<string, unknown>): Promise<{ status: number; reply: Reply }> {
  try {
    const isForm = body instanceof FormData;
    const response = await fetch(url, {
      method: 'POST',
      headers: isForm ? jsonHeaders() : { ...jsonHeaders(), 'Content-Type': 'application/json' },
      body: isForm ? body : JSON.stringify(body),
    });
    return { status: response.status, reply: (await response.json()) as Reply };
  } catch {
    return { status: 0, reply: { error: l('failed') } };
  }
}

function NoticeLine({ notice, id }: { notice: Notice; id: string }) {
  if (!notice) return null;
  return (
    <p class={`notice ${notice.ok ? 'notice-success' : 'notice-danger'}`} role="status" id={id}>
      {notice.text}
    </p>
  );
}

function Appearance({ initial, onSaved }: { initial: SettingRecord; onSaved: (n: Notice) => void }) {
  const [record, setRecord] = useState<SettingRecord>(initial);
  const [fonts, setFonts] = useState<string[]>(COMMON_FONTS);
  useEffect(() => {
    if (!desktopBridge()) return;
    void desktopCall('get_system_fonts').then((answer) => {
      const listed = Array.isArray(answer.fonts) ? (answer.fonts as unknown[]).filter((f) => typeof f === 'string') : [];
      if (listed.length) setFonts(listed as string[]);
    });
  }, []);
  const change = async (patch: SettingRecord) => {
    const next = { ...record, ...patch };
    setRecord(next);
    applyTheme(next);
    const { reply } = await send('/setting/update', patch as Record<string, unknown>);
    onSaved(reply.error ? { ok: false, text: reply.error } : { ok: true, text: reply.message ?? '' });
  };
  const font = record.font || 'Inter';
  const fontChoices = fonts.includes(font) ? fonts : [font, ...fonts];
  return (
    <section class="panel setting-section" id="setting-appearance">
      <h2>{l('appearance')}</h2>
      <fieldset class="setting-themes">
        <legend>{l('theme')}</legend>
        {THEMES.map((theme) => (
          <label key={theme} class="setting-choice">
            <input
              type="radio"
              name="theme"
              value={theme}
              id={`theme-${theme}`}
              checked={(record.theme || 'dark') === theme}
              onChange={() => void change({ theme })}
            />
            {l(`theme_${theme}`)}
          </label>
        ))}
      </fieldset>
      <label class="setting-field">
        {l('font')}
        <select id="setting-font" value={font} onChange={(e) => void change({ font: e.currentTarget.value })}>
          {fontChoices.map((name) => (
            <option key={name} value={name} style={{ fontFamily: name }}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <label class="setting-field">
        {l('primary_color')}
        <input
          type="color"
          id="setting-color"
          value={record.primary_color || '#7c3aed'}
          onInput={(e) => applyTheme({ ...record, primary_color: e.currentTarget.value })}
          onChange={(e) => void change({ primary_color: e.currentTarget.value })}
        />
      </label>
    </section>
  );
}

function LanguageAndZone({ initial, onSaved }: { initial: SettingRecord; onSaved: (n: Notice) => void }) {
  const language = initial.language === 'en' ? 'en' : 'id';
  const [zone, setZone] = useState(initial.timezone || 'Asia/Jakarta');
  const zones = timeZones();
  const saveZone = async (timezone: string) => {
    setZone(timezone);
    const { reply } = await send('/setting/update', { timezone });
    onSaved(reply.error ? { ok: false, text: reply.error } : { ok: true, text: reply.message ?? '' });
  };
  return (
    <section class="panel setting-section" id="setting-language">
      <h2>{l('language_zone')}</h2>
      {/* A plain form: the answer is the redirect back here, so the page reloads in the new language. */}
      <form method="post" action="/setting/language" class="setting-quick-language">
        {(['id', 'en'] as const).map((code) => (
          <button
            type="submit"
            name="language"
            value={code}
            id={`language-${code}`}
            class={code === language ? 'active' : ''}
            aria-pressed={code === language}
            key={code}
          >
            {code === 'id' ? 'Bahasa Indonesia' : 'English'}
          </button>
        ))}
      </form>
      <label class="setting-field">
        {l('timezone')}
        <select id="setting-timezone" value={zone} onChange={(e) => void saveZone(e.currentTarget.value)}>
          {(zones.includes(zone) ? zones : [zone, ...zones]).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

function Workspace({ name, logo }: { name: string; logo: string | null }) {
  const [notice, setNotice] = useState<Notice>(null);
  const [shownLogo, setShownLogo] = useState(logo);
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    const { reply } = await send('/setting/update', new FormData(event.currentTarget as HTMLFormElement));
    setBusy(false);
    if (reply.error) return setNotice({ ok: false, text: reply.error });
    setShownLogo(reply.settings?.logo ?? shownLogo);
    setNotice({ ok: true, text: reply.message ?? '' });
  };
  return (
    <section class="panel setting-section" id="setting-workspace">
      <h2>{l('workspace')}</h2>
      <form onSubmit={submit} class="setting-form" id="workspace-form">
        <label class="setting-field">
          {l('workspace_name')}
          <input name="workspace_name" id="workspace-name" value={name} required />
        </label>
        <div class="setting-logo">
          {shownLogo ? (
            <img src={`/setting/library-media/icons/${encodeURIComponent(shownLogo)}`} alt={l('logo')} id="workspace-logo" />
          ) : (
            <span class="muted">{l('no_logo')}</span>
          )}
          <label class="setting-field">
            {l('logo')}
            <input type="file" name="logo" id="workspace-logo-file" accept=".png,.jpg,.jpeg,.gif,.webp" />
            <span class="muted">{l('logo_hint')}</span>
          </label>
        </div>
        <button type="submit" class="active" disabled={busy} id="workspace-save">
          {busy ? l('saving') : l('save')}
        </button>
      </form>
      <NoticeLine notice={notice} id="workspace-notice" />
    </section>
  );
}

function LibraryFolder({ shown, active }: { shown: string; active: string }) {
  const [path, setPath] = useState(shown);
  const [activePath, setActivePath] = useState(active);
  const [status, setStatus] = useState<MoveStatus | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const polling = useRef<number | null>(null);
  const stopPolling = () => {
    if (polling.current !== null) window.clearInterval(polling.current);
    polling.current = null;
  };
  useEffect(() => stopPolling, []);
  const pick = async () => {
    if (desktopBridge()) {
      const answer = await desktopCall('pick_folder', path);
      if (typeof answer.path === 'string' && answer.path) setPath(answer.path);
      else if (typeof answer.error === 'string') setNotice({ ok: false, text: answer.error });
      return;
    }
    const { reply } = await send('/setting/library/pick-folder', {});
    setNotice({ ok: false, text: reply.error ?? l('failed') });
  };
  const move = async () => {
    setNotice(null);
    setStatus({ running: true });
    polling.current = window.setInterval(async () => {
      try {
        const answer = (await (await fetch('/setting/library/status', { headers: jsonHeaders() })).json()) as MoveStatus;
        if (answer.running) setStatus(answer);
      } catch {
        /* the next poll tries again */
      }
    }, 400);
    const { reply } = await send('/setting/library', { library_path: path });
    stopPolling();
    setStatus(null);
    if (reply.error) return setNotice({ ok: false, text: reply.error });
    setPath(reply.library_path ?? path);
    setActivePath(reply.active_library_path ?? activePath);
    setNotice({ ok: true, text: reply.message ?? '' });
  };
  const total = status?.total_bytes ?? 0;
  const percent = total > 0 ? Math.min(100, Math.round(((status?.moved_bytes ?? 0) * 100) / total)) : null;
  return (
    <section class="panel setting-section" id="setting-library">
      <h2>{l('library')}</h2>
      <p class="muted">{l('library_hint')}</p>
      <div class="setting-row">
        <input id="library-path" value={path} onInput={(e) => setPath(e.currentTarget.value)} disabled={!!status} />
        <button type="button" id="library-pick" onClick={() => void pick()} disabled={!!status}>
          {l('pick_folder')}
        </button>
        <button type="button" class="active" id="library-move" onClick={() => void move()} disabled={!!status}>
          {l('move')}
        </button>
      </div>
      <p class="muted">
        {l('active_folder')}: <code id="library-active">{activePath}</code>
      </p>
      {status && (
        <div class="setting-progress" id="library-progress" role="progressbar" aria-valuenow={percent ?? undefined}>
          <div class="transfer-bar">
            <div class={`bar ${percent === null ? 'indeterminate' : ''}`} style={{ width: `${percent ?? 35}%` }} />
          </div>
          <span>
            {l('moving')}
            {percent !== null && ` ${formatBytes(status.moved_bytes ?? 0)} / ${formatBytes(total)}`}
          </span>
        </div>
      )}
      <NoticeLine notice={notice} id="library-notice" />
    </section>
  );
}

function SettingPage({ context }: { context: SettingContext }) {
  const [notice, setNotice] = useState<Notice>(null);
  const settings = context.settings ?? {};
  return (
    <div class="setting-shell">
      <AppNav current="setting" />
      <header class="setting-head">
        <h1>{l('title')}</h1>
        <NoticeLine notice={notice} id="setting-notice" />
      </header>
      <main class="setting-main">
        <Appearance initial={settings} onSaved={setNotice} />
        <LanguageAndZone initial={settings} onSaved={setNotice} />
        <Workspace name={context.owner?.name ?? ''} logo={settings.logo ?? null} />
        <LibraryFolder shown={context.library_path ?? ''} active={context.active_library_path ?? ''} />
        <section class="panel setting-section" id="setting-remote">
          <h2>{l('remote_control')}</h2>
          <p class="muted">{l('remote_control_hint')}</p>
          <a class="button" href="/api/" id="setting-remote-link">
            {l('remote_control_open')}
          </a>
        </section>
        <BackupSection />
      </main>
    </div>
  );
}

const context = boot<SettingContext>();
render(<SettingPage context={context} />, appRoot());
