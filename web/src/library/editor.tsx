// The song editor, as the Library page's dialog and as the full song page: every field of the song, the
// slides exactly as they will be split, label suggestions for lyrics typed without markers, and the text
// style with a preview drawn by the live renderer. Saving always sends the whole song, style included,
// so an edit never clears a style by leaving it out.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { splitLyrics } from '../lib/lyrics';
import { LiveRenderer } from '../live/render';
import { emptyState, resolveStyle, styleBackground, type LiveState } from '../live/state';
import { postJson } from './api';
import { lt } from './labels';
import { songFrom, type Song } from './songs';
import { applySuggestions, suggestLabels, type SectionModel, type Suggestion } from './suggest';

export interface MediaEntry {
  label?: string;
  value?: string;
}

export interface EditorProps {
  song: Song | null;
  collections: string[];
  categories: string[];
  model: SectionModel | null | undefined;
  images: MediaEntry[];
  defaultCollection?: string;
  /** The full song page posts the song as a plain form here (the server answers with a page). */
  formAction?: string;
  onSaved: (song: Song, message: string) => void;
  onCancel: () => void;
}

type Style = Record<string, unknown>;

// The members a song that follows the default Song style leaves to the default.
const OWN_STYLE_KEYS = [
  'font_family', 'font_size', 'text_color', 'text_align', 'vertical_align', 'font_weight', 'font_style',
  'text_decoration', 'text_transform', 'outline_width', 'outline_color', 'outline_opacity', 'shadow_strength',
  'shadow_blur', 'shadow_color', 'shadow_opacity', 'shadow_distance', 'shadow_angle', 'line_height', 'safe_margin',
];

const FONTS = ['Inter', 'Arial', 'Georgia', 'DejaVu Sans', 'DejaVu Serif', 'Verdana', 'Trebuchet MS'];

/** The style following the default: own values kept aside in custom_backup, backgrounds untouched. */
export function followDefault(style: Style): Style {
  const next: Style = { ...style };
  const backup: Style = next.custom_backup && typeof next.custom_backup === 'object' ? { ...(next.custom_backup as Style) } : {};
  for (const key of OWN_STYLE_KEYS) {
    if (key in next) {
      backup[key] = next[key];
      delete next[key];
    }
  }
  return { ...next, inherit_default: true, custom_backup: backup };
}

/** The song's own values back from custom_backup. */
export function ownStyle(style: Style): Style {
  const backup = style.custom_backup && typeof style.custom_backup === 'object' ? (style.custom_backup as Style) : {};
  const next: Style = { ...style, ...backup, inherit_default: false };
  return next;
}

function StylePreview({ style, text, label }: { style: Style; text: string; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveRenderer | null>(null);
  useEffect(() => {
    if (box.current) renderer.current = new LiveRenderer(box.current, { variant: 'preview', fadeMs: 0 });
    return () => renderer.current?.destroy();
  }, []);
  useEffect(() => {
    const state: LiveState = {
      ...emptyState(),
      updatedAt: Date.now(),
      mode: 'text',
      item: { key: 'editor', title: '', type: 'song' },
      slide: { text, label },
      slides: [{ text, label }],
      slideCount: 1,
      style: resolveStyle(style.inherit_default === true ? {} : style),
      background: styleBackground(style) ?? emptyState().background,
    };
    renderer.current?.draw(state);
  }, [style, text, label]);
  return <div class="live-preview editor-style-preview" ref={box} />;
}

function num(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? value : Number.parseFloat(String(value ?? ''));
  return Number.isFinite(n) ? n : fallback;
}

function StyleEditor({ style, onChange, images }: { style: Style; onChange: (style: Style) => void; images: MediaEntry[] }) {
  const follows = style.inherit_default === true;
  const set = (key: string, value: unknown) => onChange({ ...style, [key]: value });
  const text = (key: string, fallback: string) => (typeof style[key] === 'string' ? (style[key] as string) : fallback);
  return (
    <fieldset class="style-editor">
      <legend>{lt('text_style')}</legend>
      <label class="check">
        <input type="checkbox" id="follow-default" checked={follows} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked ? followDefault(style) : ownStyle(style))} />
        {lt('follow_default')}
      </label>
      <div class="style-grid" aria-disabled={follows}>
        <label>{lt('font')}
          <select disabled={follows} value={text('font_family', 'Inter')} onChange={(e) => set('font_family', (e.currentTarget as HTMLSelectElement).value)}>
            {FONTS.map((font) => <option key={font} value={font}>{font}</option>)}
          </select>
        </label>
        <label>{lt('size')}
          <input type="number" min={12} max={200} disabled={follows} id="style-font-size" value={num(style.font_size, 72)} onInput={(e) => set('font_size', num((e.currentTarget as HTMLInputElement).value, 72))} />
        </label>
        <label>{lt('text_color')}
          <input type="color" disabled={follows} value={text('text_color', '#ffffff')} onInput={(e) => set('text_color', (e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>{lt('outline')}
          <input type="number" min={0} max={20} disabled={follows} value={num(style.outline_width, 0)} onInput={(e) => set('outline_width', num((e.currentTarget as HTMLInputElement).value, 0))} />
        </label>
        <label>{lt('outline_color')}
          <input type="color" disabled={follows} value={text('outline_color', '#000000')} onInput={(e) => set('outline_color', (e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>{lt('shadow')}
          <input type="number" min={0} max={40} disabled={follows} value={num(style.shadow_blur, 8)} onInput={(e) => set('shadow_blur', num((e.currentTarget as HTMLInputElement).value, 8))} />
        </label>
        <label>{lt('shadow_color')}
          <input type="color" disabled={follows} value={text('shadow_color', '#000000')} onInput={(e) => set('shadow_color', (e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>{lt('align')}
          <select disabled={follows} value={text('text_align', 'center')} onChange={(e) => set('text_align', (e.currentTarget as HTMLSelectElement).value)}>
            <option value="left">{lt('left')}</option>
            <option value="center">{lt('center')}</option>
            <option value="right">{lt('right')}</option>
          </select>
        </label>
        <label>{lt('vertical')}
          <select disabled={follows} value={text('vertical_align', 'middle')} onChange={(e) => set('vertical_align', (e.currentTarget as HTMLSelectElement).value)}>
            <option value="top">{lt('top')}</option>
            <option value="middle">{lt('middle')}</option>
            <option value="bottom">{lt('bottom')}</option>
          </select>
        </label>
        <label>{lt('line_height')}
          <input type="number" step={0.05} min={0.8} max={3} disabled={follows} value={num(style.line_height, 1.25)} onInput={(e) => set('line_height', num((e.currentTarget as HTMLInputElement).value, 1.25))} />
        </label>
        <label>{lt('safe_margin')}
          <input type="number" min={0} max={30} disabled={follows} value={num(style.safe_margin, 5)} onInput={(e) => set('safe_margin', num((e.currentTarget as HTMLInputElement).value, 5))} />
        </label>
        <label>{lt('background')}
          <select value={style.background_type === 'image' ? text('background_source', '') : ''} onChange={(e) => {
            const source = (e.currentTarget as HTMLSelectElement).value;
            onChange({ ...style, background_type: source ? 'image' : 'none', background_source: source });
          }}>
            <option value="">{lt('no_background')}</option>
            {images.map((image) => image.value && <option key={image.value} value={image.value}>{image.label ?? image.value}</option>)}
          </select>
        </label>
      </div>
    </fieldset>
  );
}

function submitAsForm(action: string, fields: Record<string, string>) {
  const form = document.createElement('form');
  form.method = 'post';
  form.action = action;
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  form.submit();
}

export function SongEditor(props: EditorProps) {
  const start = props.song ?? songFrom({ id: 0, collection: props.defaultCollection || 'Default' });
  const [fields, setFields] = useState({
    title: start.title,
    collection: start.collection,
    category: start.category,
    key: start.key,
    tempo: String(start.tempo ?? ''),
    note: start.note,
    lyrics: start.lyrics,
    chord: start.chord,
  });
  const [style, setStyle] = useState<Style>(start.text_style ?? {});
  const [suggestions, setSuggestions] = useState<Suggestion[]>(() => suggestLabels(start.lyrics, props.model));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [previewIndex, setPreviewIndex] = useState(0);
  const slides = useMemo(() => splitLyrics(fields.lyrics), [fields.lyrics]);
  const set = (name: keyof typeof fields, value: string) => setFields((current) => ({ ...current, [name]: value }));

  const typeLyrics = (lyrics: string) => {
    set('lyrics', lyrics);
    setSuggestions(suggestLabels(lyrics, props.model));
  };
  const accept = (chosen: Suggestion[]) => {
    set('lyrics', applySuggestions(fields.lyrics, chosen));
    const taken = new Set(chosen.map((s) => s.blockIndex));
    setSuggestions((current) => current.filter((s) => !taken.has(s.blockIndex)));
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (props.formAction) {
      submitAsForm(props.formAction, { ...fields, text_style: JSON.stringify(style) });
      return;
    }
    setBusy(true);
    setError('');
    try {
      const url = props.song ? `/library/library-song/${props.song.id}` : '/library/library-song';
      const answer = await postJson<{ song: Song; message: string }>(url, { ...fields, text_style: style });
      props.onSaved(songFrom(answer.song), answer.message);
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const shown = slides[Math.min(previewIndex, Math.max(0, slides.length - 1))];
  return (
    <form class="song-editor" onSubmit={save} id="song-editor">
      <div class="editor-fields">
        <label class="wide">{lt('title')}<input name="title" required value={fields.title} onInput={(e) => set('title', (e.currentTarget as HTMLInputElement).value)} /></label>
        <label>{lt('collection')}<input name="collection" list="editor-collections" value={fields.collection} onInput={(e) => set('collection', (e.currentTarget as HTMLInputElement).value)} /></label>
        <label>{lt('category')}<input name="category" list="editor-categories" value={fields.category} onInput={(e) => set('category', (e.currentTarget as HTMLInputElement).value)} /></label>
        <label>{lt('key')}<input name="key" value={fields.key} onInput={(e) => set('key', (e.currentTarget as HTMLInputElement).value)} /></label>
        <label>{lt('tempo')}<input name="tempo" inputMode="numeric" value={fields.tempo} onInput={(e) => set('tempo', (e.currentTarget as HTMLInputElement).value)} /></label>
        <label class="wide">{lt('note')}<input name="note" value={fields.note} onInput={(e) => set('note', (e.currentTarget as HTMLInputElement).value)} /></label>
        <datalist id="editor-collections">{props.collections.map((name) => <option key={name} value={name} />)}</datalist>
        <datalist id="editor-categories">{props.categories.map((name) => <option key={name} value={name} />)}</datalist>
        <label class="wide">{lt('lyrics')}<textarea name="lyrics" rows={14} value={fields.lyrics} onInput={(e) => typeLyrics((e.currentTarget as HTMLTextAreaElement).value)} /></label>
        <label class="wide">{lt('chord')}<textarea name="chord" rows={4} value={fields.chord} onInput={(e) => set('chord', (e.currentTarget as HTMLTextAreaElement).value)} /></label>
      </div>
      <div class="editor-side">
        {suggestions.length > 0 && (
          <section class="suggestions" id="label-suggestions">
            <h3>{lt('suggestions')}</h3>
            <ul>
              {suggestions.map((s) => (
                <li key={s.blockIndex}>
                  <span class="slide-label">{s.label}</span> <span class="muted">{s.preview}</span>
                  <button type="button" onClick={() => accept([s])}>{lt('accept')}</button>
                </li>
              ))}
            </ul>
            <button type="button" class="active" id="accept-all-labels" onClick={() => accept(suggestions)}>{lt('accept_all')}</button>
          </section>
        )}
        <h3>{lt('slides_preview')} <span class="muted">({slides.length})</span></h3>
        <div class="editor-slides" id="editor-slides">
          {slides.map((slide, index) => (
            <button type="button" key={index} class={`slide-card ${index === previewIndex ? 'active' : ''}`} onClick={() => setPreviewIndex(index)}>
              <span class="slide-label">{slide.label || '—'}</span>
              <span class="slide-text">{slide.text}</span>
            </button>
          ))}
        </div>
        <StylePreview style={style} text={shown?.text ?? fields.title} label={shown?.label ?? ''} />
        <StyleEditor style={style} onChange={setStyle} images={props.images} />
      </div>
      <footer class="editor-actions">
        {error && <span class="form-error" role="alert">{error}</span>}
        {busy && <span class="muted">{lt('working')}</span>}
        <span class="spacer" />
        <button type="button" onClick={props.onCancel}>{lt('cancel')}</button>
        <button type="submit" class="active" disabled={busy} id="save-song">{lt('save')}</button>
      </footer>
    </form>
  );
}
