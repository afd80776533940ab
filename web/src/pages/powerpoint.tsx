// A PowerPoint deck played as the native slide show on the projector monitor (desktop program
// only, and only where the bridge reports PowerPoint available).
import { useEffect, useState } from 'preact/hooks';
import { desktopBridge, desktopCall } from '../lib/desktop';
import { t } from '../lib/i18n';

let status: Promise<boolean> | null = null;
function powerPointAvailable(): Promise<boolean> {
  if (!desktopBridge()) return Promise.resolve(false);
  status ??= desktopCall('get_powerpoint_status').then((answer) => answer.ok !== false && answer.available === true);
  return status;
}

export interface SlideShowControl {
  playing: boolean;
  advance(direction: 1 | -1): void;
}

export function PowerPointStrip({ presentationId, slideNumber, onChange }: { presentationId: string; slideNumber: number; onChange: (control: SlideShowControl | null) => void }) {
  const [available, setAvailable] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [message, setMessage] = useState('');
  useEffect(() => {
    void powerPointAvailable().then(setAvailable);
  }, []);
  const answer = (result: Record<string, unknown>) => {
    setMessage(result.ok === false ? String(result.error ?? '') : '');
    return result.ok !== false;
  };
  const advance = (direction: 1 | -1) => void desktopCall('advance_powerpoint', direction).then(answer);
  useEffect(() => {
    onChange(playing ? { playing, advance } : null);
  }, [playing]);
  useEffect(() => () => onChange(null), []);
  if (!available) return null;
  return (
    <div class="powerpoint-strip">
      <strong>PowerPoint</strong>
      {!playing ? (
        <button onClick={async () => setPlaying(answer(await desktopCall('play_powerpoint', presentationId, slideNumber)))}>▶ {t('play_show')}</button>
      ) : (
        <>
          <button onClick={() => advance(-1)}>‹</button>
          <button onClick={() => advance(1)}>›</button>
          <button
            class="danger active"
            onClick={async () => {
              answer(await desktopCall('stop_powerpoint'));
              setPlaying(false);
            }}
          >
            ■ {t('stop_show')}
          </button>
        </>
      )}
      {message && <span class="warning-line">{message}</span>}
    </div>
  );
}
