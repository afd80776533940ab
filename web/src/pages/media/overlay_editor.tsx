// The overlay placement editor: a live preview drawn by the outputs' own renderer, with the overlay
// dragged into place and its width, opacity, rotation, flips, target, guides and lock set beside it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { LiveRenderer } from '../../live/render';
import { emptyState, type LiveOverlay, type LiveState } from '../../live/state';
import { mediaLabel as l } from './labels';

export interface OverlayConfig {
  filename: string;
  x: number;
  y: number;
  width: number;
  opacity: number;
  rotation?: number;
  flip_horizontal?: boolean;
  flip_vertical?: boolean;
  locked?: boolean;
  guides_visible?: boolean;
  target: 'both' | 'projector' | 'broadcast';
}

export interface OverlayItem {
  name: string;
  url: string;
  thumb_url: string;
  settings_url?: string;
  config: OverlayConfig;
}

function previewState(item: OverlayItem, config: OverlayConfig): LiveState {
  const state = emptyState();
  state.mode = 'text';
  state.updatedAt = Date.now();
  state.slide = { text: l('sample'), label: '' } as LiveState['slide'];
  state.background = { type: 'color', source: '#1f2937', fit: 'cover', dim: false };
  const overlay: LiveOverlay = {
    source: item.url,
    media_type: item.name.toLowerCase().endsWith('.webm') ? 'video' : 'image',
    x: config.x,
    y: config.y,
    width: config.width,
    opacity: config.opacity,
    rotation: config.rotation ?? 0,
    flip_horizontal: config.flip_horizontal === true,
    flip_vertical: config.flip_vertical === true,
    target: config.target,
  };
  state.overlays = [overlay];
  return state;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

interface EditorProps {
  item: OverlayItem;
  onSaved: (config: OverlayConfig) => void;
  onClose: () => void;
  onNotice: (message: string, ok: boolean) => void;
}

export function OverlayEditor({ item, onSaved, onClose, onNotice }: EditorProps) {
  const [config, setConfig] = useState<OverlayConfig>({ rotation: 0, guides_visible: true, ...item.config });
  const [saving, setSaving] = useState(false);
  const frame = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveRenderer | null>(null);
  const dragging = useRef(false);

  useEffect(() => {
    const node = frame.current!;
    renderer.current = new LiveRenderer(node, { variant: 'preview' });
    return () => renderer.current?.destroy();
  }, []);
  useEffect(() => renderer.current?.draw(previewState(item, config)), [config, item]);

  const set = (patch: Partial<OverlayConfig>) => setConfig((current) => ({ ...current, ...patch }));
  const placeAt = (event: PointerEvent) => {
    const box = frame.current!.getBoundingClientRect();
    set({
      x: Math.round(clamp(((event.clientX - box.left) / box.width) * 100, 0, 100) * 10) / 10,
      y: Math.round(clamp(((event.clientY - box.top) / box.height) * 100, 0, 100) * 10) / 10,
    });
  };
  const save = async () => {
    setSaving(true);
    try {
      const response = await fetch(item.settings_url ?? `/media/overlay/${encodeURIComponent(item.name)}/settings`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: JSON.stringify({
          ...config,
          flipHorizontal: config.flip_horizontal === true,
          flipVertical: config.flip_vertical === true,
          guidesVisible: config.guides_visible !== false,
        }),
      });
      const answer = (await response.json()) as { ok: boolean; message?: string; config?: OverlayConfig };
      if (answer.ok && answer.config) {
        setConfig(answer.config);
        onSaved(answer.config);
        onNotice(l('saved'), true);
      } else onNotice(answer.message ?? l('failed'), false);
    } catch {
      onNotice(l('failed'), false);
    } finally {
      setSaving(false);
    }
  };
  const number = (key: 'width' | 'opacity' | 'rotation', low: number, high: number) => (
    <label class="media-slider">
      <span>
        {l(key)} <output id={`overlay-${key}-value`}>{config[key] ?? 0}</output>
      </span>
      <input
        type="range"
        id={`overlay-${key}`}
        min={low}
        max={high}
        value={config[key] ?? 0}
        onInput={(e) => set({ [key]: Number((e.currentTarget as HTMLInputElement).value) })}
      />
    </label>
  );
  const flag = (key: 'flip_horizontal' | 'flip_vertical' | 'guides_visible' | 'locked', label: string, fallback = false) => (
    <label class="media-check">
      <input
        type="checkbox"
        id={`overlay-${key}`}
        checked={config[key] ?? fallback}
        onChange={(e) => set({ [key]: (e.currentTarget as HTMLInputElement).checked })}
      />{' '}
      {label}
    </label>
  );
  return (
    <section class="panel media-editor" id="overlay-editor" aria-label={l('editor')}>
      <header class="media-editor-head">
        <h2>
          {l('editor')}: {item.name}
        </h2>
        <button onClick={onClose}>{l('close')}</button>
      </header>
      <div class="media-editor-body">
        <div class="media-editor-stage">
          <div class="media-preview-wrap">
          <div
            class={`media-preview ${config.locked ? 'locked' : ''}`}
            id="overlay-preview"
            ref={frame}
            onPointerDown={(e) => {
              if (config.locked) return;
              dragging.current = true;
              (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
              placeAt(e);
            }}
            onPointerMove={(e) => dragging.current && placeAt(e)}
            onPointerUp={() => (dragging.current = false)}
          />
          {config.guides_visible !== false && (
            <div class="media-guides" aria-hidden="true">
              <span class="guide-v" />
              <span class="guide-h" />
              <span class="guide-mark" style={{ left: `${config.x}%`, top: `${config.y}%` }} />
            </div>
          )}
          </div>
          <p class="muted" id="overlay-position">
            X {config.x}% · Y {config.y}%
          </p>
        </div>
        <div class="media-editor-controls">
          {number('width', 5, 100)}
          {number('opacity', 0, 100)}
          {number('rotation', 0, 359)}
          {flag('flip_horizontal', l('flip_h'))}
          {flag('flip_vertical', l('flip_v'))}
          {flag('guides_visible', l('guides'), true)}
          {flag('locked', l('lock'))}
          <label class="media-slider">
            <span>{l('target')}</span>
            <select
              id="overlay-target"
              value={config.target}
              onChange={(e) => set({ target: (e.currentTarget as HTMLSelectElement).value as OverlayConfig['target'] })}
            >
              <option value="both">{l('target_both')}</option>
              <option value="projector">{l('target_projector')}</option>
              <option value="broadcast">{l('target_broadcast')}</option>
            </select>
          </label>
          <button class="active" id="overlay-save" disabled={saving} onClick={save}>
            {l('save')}
          </button>
        </div>
      </div>
    </section>
  );
}
