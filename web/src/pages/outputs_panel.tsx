// Where the outputs are opened: in the desktop program through its bridge, on chosen monitors;
// elsewhere as links (with copy button and QR code) for the other devices of the network.
import qrcode from 'qrcode-generator';
import { useEffect, useState } from 'preact/hooks';
import { desktopBridge, desktopCall } from '../lib/desktop';
import { t } from '../lib/i18n';

const VIEWS = ['projector', 'stage', 'overlay', 'share', 'remote'] as const;

export function outputUrl(origin: string, view: string, token: string): string {
  return `${origin.replace(/\/+$/, '')}/output/${view}?token=${encodeURIComponent(token)}`;
}

export function QrCode({ text }: { text: string }) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  // The SVG comes from the QR library, built from our own URL: no outside markup reaches the page.
  return <span class="qr" dangerouslySetInnerHTML={{ __html: qr.createSvgTag({ cellSize: 3, margin: 2, scalable: true }) }} />;
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    return done;
  }
}

function LinkRow({ view, url }: { view: string; url: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div class="output-link" data-view={view}>
      <QrCode text={url} />
      <div class="output-link-body">
        <strong>{t(view)}</strong>
        <input readOnly value={url} onFocus={(event) => (event.currentTarget as HTMLInputElement).select()} />
        <div class="output-link-actions">
          <button
            onClick={async () => {
              setCopied(await copyText(url));
              window.setTimeout(() => setCopied(false), 1500);
            }}
          >
            {copied ? t('copied') : t('copy')}
          </button>
          <a href={url} target="_blank" rel="noopener">
            {t('open')}
          </a>
        </div>
      </div>
    </div>
  );
}

interface Screen {
  index: number;
  name: string;
  primary: boolean;
  width: number;
  height: number;
}

function DesktopOutputs({ token }: { token: string }) {
  const [screens, setScreens] = useState<Screen[]>([]);
  const [chosen, setChosen] = useState<Record<string, number>>({});
  const [message, setMessage] = useState('');
  const refresh = async () => {
    const result = await desktopCall('get_screens');
    if (result.ok === false) setMessage(String(result.error ?? ''));
    setScreens(Array.isArray(result.screens) ? (result.screens as Screen[]) : []);
    setChosen({ projector: Number(result.selected_projector ?? result.selected ?? 0), stage: Number(result.selected_stage ?? 0) });
  };
  useEffect(() => {
    void refresh();
  }, []);
  const open = async (view: 'projector' | 'stage') => {
    setMessage('');
    if (chosen[view] !== undefined) {
      const selected = await desktopCall('select_output_screen', chosen[view], view);
      if (selected.ok === false) return setMessage(String(selected.error ?? ''));
    }
    const result = await desktopCall('open_output', view, outputUrl(window.location.origin, view, token));
    if (result.ok === false) setMessage(String(result.error ?? ''));
  };
  const close = async (view: string) => {
    const result = await desktopCall('close_output', view);
    if (result.ok === false) setMessage(String(result.error ?? ''));
  };
  return (
    <div class="desktop-outputs">
      {(['projector', 'stage'] as const).map((view) => (
        <div class="desktop-output" key={view}>
          <strong>{t(view)}</strong>
          <select value={String(chosen[view] ?? '')} onChange={(event) => setChosen({ ...chosen, [view]: Number((event.currentTarget as HTMLSelectElement).value) })}>
            {screens.map((screen) => (
              <option key={screen.index} value={String(screen.index)}>
                {screen.name} ({screen.width}×{screen.height}){screen.primary ? ' ★' : ''}
              </option>
            ))}
          </select>
          <button onClick={() => open(view)}>{t('open')}</button>
          <button onClick={() => close(view)}>{t('close')}</button>
        </div>
      ))}
      {message && <p class="warning-line">{message}</p>}
    </div>
  );
}

export function OutputsPanel({ origin, token, desktop, onClose }: { origin: string; token: string; desktop: boolean; onClose: () => void }) {
  const inDesktop = desktop && desktopBridge() !== null;
  return (
    <div class="outputs-panel panel" role="dialog">
      <header>
        <h2>{t('outputs')}</h2>
        <button onClick={onClose}>{t('close')}</button>
      </header>
      {inDesktop && <DesktopOutputs token={token} />}
      <div class="output-links">
        {VIEWS.filter((view) => !inDesktop || (view !== 'projector' && view !== 'stage')).map((view) => (
          <LinkRow key={view} view={view} url={outputUrl(origin, view, token)} />
        ))}
      </div>
    </div>
  );
}
