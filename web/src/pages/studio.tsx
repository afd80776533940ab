// The Studio: the song library, the worship order, the slide preview and the live panel. Every
// change of the picture is composed here into one live state and published to the outputs.
import '../live/live.css';
import './studio.css';
import { render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { t } from '../lib/i18n';
import { LiveLink, type LinkStatus } from '../live/connection';
import { LiveRenderer, slideSummary } from '../live/render';
import { isLiveState, type LiveBackground, type LiveMode, type LiveState, type RemoteCommand } from '../live/state';
import {
  composeState,
  fold,
  type ItemPayload,
  type Position,
  scheduleItem,
  songItem,
  step,
  type StudioItem,
} from '../live/studio_model';
import { OutputsPanel } from './outputs_panel';
import { PowerPointStrip, type SlideShowControl } from './powerpoint';

interface MediaEntry {
  label?: string;
  value?: string;
  thumbnail?: string;
  media_type?: string;
}

interface StudioContext extends BaseContext {
  current_playlist?: { id: number; name: string } | null;
  playlists?: { id: number; name: string; item_count?: number }[];
  schedule_items?: ItemPayload[];
  song_items?: ItemPayload[];
  song_collections?: string[];
  song_categories?: string[];
  network_origin?: string;
  output_token?: string;
  media_assets?: { images?: MediaEntry[]; videos?: MediaEntry[]; colors?: MediaEntry[]; logos?: MediaEntry[] };
}

const context = boot<StudioContext>();

const NONE: LiveBackground = { type: 'none', source: '', fit: 'cover', dim: false };
const ROW_HEIGHT = 52;

interface SearchEntry {
  item: StudioItem;
  title: string;
  haystack: string;
}

function buildModel() {
  const items = new Map<string, StudioItem>();
  const songs: SearchEntry[] = [];
  for (const payload of context.song_items ?? []) {
    const item = songItem(payload);
    items.set(item.key, item);
    songs.push({
      item,
      title: fold(item.title),
      haystack: fold([payload.title, payload.collection, payload.category, payload.note, payload.lyrics].join('\n')),
    });
  }
  const order = (context.schedule_items ?? []).map((payload, index) => scheduleItem(payload, index));
  for (const item of order) items.set(item.key, item);
  return { items, songs, order };
}

const model = buildModel();

function filterSongs(query: string, collection: string, category: string): SearchEntry[] {
  const terms = fold(query).split(/\s+/).filter(Boolean);
  const titleHits: SearchEntry[] = [];
  const otherHits: SearchEntry[] = [];
  for (const entry of model.songs) {
    if (collection && entry.item.collection !== collection) continue;
    if (category && entry.item.category !== category) continue;
    if (terms.length === 0) {
      titleHits.push(entry);
      continue;
    }
    let all = true;
    let inTitle = true;
    for (const term of terms) {
      if (!entry.haystack.includes(term)) {
        all = false;
        break;
      }
      if (inTitle && !entry.title.includes(term)) inTitle = false;
    }
    if (all) (inTitle ? titleHits : otherHits).push(entry);
  }
  return titleHits.concat(otherHits);
}

/** A list that renders only the rows in view, so 20,000 songs scroll and filter instantly. */
function VirtualList({ entries, selected, onPick, onLive }: { entries: SearchEntry[]; selected: string | null; onPick: (item: StudioItem) => void; onLive: (item: StudioItem) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(400);
  useEffect(() => {
    const node = box.current;
    if (!node) return;
    const observer = new ResizeObserver(() => setHeight(node.clientHeight));
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScroll(0);
  }, [entries]);
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - 5);
  const last = Math.min(entries.length, Math.ceil((scroll + height) / ROW_HEIGHT) + 5);
  const rows = [];
  for (let i = first; i < last; i++) {
    const { item } = entries[i];
    rows.push(
      <button
        key={item.key}
        class={`song-row ${selected === item.key ? 'active' : ''}`}
        style={{ top: `${i * ROW_HEIGHT}px`, height: `${ROW_HEIGHT - 4}px` }}
        onClick={() => onPick(item)}
        onDblClick={() => onLive(item)}
        data-key={item.key}
      >
        <span class="song-title">{item.title}</span>
        <span class="song-meta">
          {item.collection}
          {item.category ? ` · ${item.category}` : ''}
        </span>
      </button>,
    );
  }
  return (
    <div class="song-list" ref={box} onScroll={(event) => setScroll((event.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="song-list-inner" style={{ height: `${entries.length * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}

function LivePreview({ state }: { state: LiveState | null }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveRenderer | null>(null);
  useEffect(() => {
    if (box.current) renderer.current = new LiveRenderer(box.current, { variant: 'preview' });
    return () => renderer.current?.destroy();
  }, []);
  useEffect(() => {
    if (state) renderer.current?.draw(state);
  }, [state]);
  return <div class="live-preview" ref={box} />;
}

function Studio() {
  const [query, setQuery] = useState('');
  const [collection, setCollection] = useState('');
  const [category, setCategory] = useState('');
  const [selectedKey, setSelectedKey] = useState<string | null>(model.order[0]?.key ?? null);
  const [position, setPosition] = useState<Position | null>(null);
  const [mode, setMode] = useState<LiveMode>('clear');
  const [background, setBackground] = useState<LiveBackground>(NONE);
  const [status, setStatus] = useState<LinkStatus>('connecting');
  const [liveState, setLiveState] = useState<LiveState | null>(null);
  const [outputsOpen, setOutputsOpen] = useState(false);

  const logoEntry = context.media_assets?.logos?.[0];
  const logo = logoEntry?.value ? { source: logoEntry.value, media_type: logoEntry.media_type ?? 'images' } : null;

  // The newest composition lives in a ref so that key presses and remote commands act on what is
  // on air now, not on what the last render saw.
  const live = useRef({ position, mode, background, updatedAt: 0, adopted: false });
  // While a native slide show runs, next and previous drive it instead of the slides.
  const slideShow = useRef<SlideShowControl | null>(null);
  const link = useRef<LiveLink | null>(null);

  const publish = (next: { position?: Position | null; mode?: LiveMode; background?: LiveBackground }) => {
    const current = live.current;
    const composed = {
      position: next.position !== undefined ? next.position : current.position,
      mode: next.mode ?? current.mode,
      background: next.background ?? current.background,
    };
    const state = composeState({
      items: model.items,
      order: model.order,
      position: composed.position,
      mode: composed.mode,
      background: composed.background,
      logo,
      previousUpdatedAt: current.updatedAt,
    });
    live.current = { ...composed, updatedAt: state.updatedAt, adopted: true };
    link.current?.publish(state);
    setPosition(composed.position);
    setMode(state.mode);
    setBackground(composed.background);
    setLiveState(state);
  };

  const goLive = (key: string, slideIndex: number) => publish({ position: { key, slideIndex }, mode: 'text' });

  const move = (direction: 1 | -1) => {
    if (slideShow.current?.playing) return slideShow.current.advance(direction);
    const current = live.current;
    if (!current.position) {
      const start = selectedKey ? model.items.get(selectedKey) : model.order[0];
      if (start && start.slides.length > 0) goLive(start.key, 0);
      return;
    }
    const target = step(model.items, model.order, current.position, direction);
    // Black and logo stay on while the operator moves underneath; blank and clear give way to text.
    const keepCover = current.mode === 'black' || current.mode === 'logo';
    if (target) {
      publish({ position: target, mode: keepCover ? current.mode : 'text' });
      if (model.items.get(target.key)?.orderIndex !== -1) setSelectedKey(target.key);
    } else if (!keepCover && current.mode !== 'text') {
      publish({ mode: 'text' });
    }
  };

  const toggle = (wanted: LiveMode) => {
    const current = live.current;
    publish({ mode: current.mode === wanted ? (current.position ? 'text' : 'clear') : wanted });
  };

  const obey = (command: RemoteCommand) => {
    switch (command.action) {
      case 'next': return move(1);
      case 'previous': return move(-1);
      case 'black':
      case 'blank':
      case 'logo': return toggle(command.action);
      case 'clear': return publish({ mode: 'clear' });
      case 'goto': {
        const item = model.items.get(command.itemKey);
        if (item && Number.isInteger(command.slideIndex) && command.slideIndex >= 0 && command.slideIndex < item.slides.length) {
          setSelectedKey(item.key);
          goLive(item.key, command.slideIndex);
        }
      }
    }
  };
  const obeyRef = useRef(obey);
  obeyRef.current = obey;

  useEffect(() => {
    link.current = new LiveLink({
      token: context.output_token,
      onStatus: setStatus,
      onCommand: (command) => obeyRef.current(command),
      onState: (state: LiveState) => {
        // After a reload the relay replays what is on air; pick it up so the outputs do not jump.
        const current = live.current;
        if (current.adopted || !isLiveState(state)) return;
        current.adopted = true;
        current.updatedAt = Math.max(current.updatedAt, state.updatedAt);
        const key = state.item?.key;
        const position = key && model.items.has(key) ? { key, slideIndex: state.slideIndex } : null;
        const bg = state.background && state.background.type !== 'none' ? state.background : NONE;
        live.current = { ...current, position, mode: position ? state.mode : state.mode === 'text' ? 'clear' : state.mode, background: bg };
        setPosition(position);
        setMode(live.current.mode);
        setBackground(bg);
        setLiveState(state);
        if (position && model.items.get(position.key)?.orderIndex !== -1) setSelectedKey(position.key);
      },
    });
    return () => link.current?.socket.close();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT' || target.isContentEditable)) {
        if (event.key === 'Escape') target.blur();
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const key = event.key;
      let handled = true;
      if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'PageDown' || key === ' ') move(1);
      else if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') move(-1);
      else if (key === 'b' || key === 'B') toggle('black');
      else if (key === 'c' || key === 'C') toggle('blank');
      else if (key === 'l' || key === 'L') toggle('logo');
      else if (key === 'Escape') publish({ mode: 'clear' });
      else handled = false;
      if (handled) event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const entries = useMemo(() => filterSongs(query, collection, category), [query, collection, category]);
  const selected = selectedKey ? model.items.get(selectedKey) ?? null : null;
  const liveItem = position ? model.items.get(position.key) ?? null : null;
  const nextSlide = liveState?.next ?? null;

  const media = context.media_assets ?? {};
  const backgrounds: { label: string; value: LiveBackground; thumb?: string }[] = [
    { label: t('no_background'), value: NONE },
    ...(media.colors ?? []).map((c) => ({ label: c.label ?? '', value: { type: 'color', source: c.value ?? '#111827', fit: 'cover', dim: false } as LiveBackground })),
    ...(media.images ?? []).map((c) => ({ label: c.label ?? '', thumb: c.thumbnail, value: { type: 'image', source: c.value ?? '', fit: 'cover', dim: false } as LiveBackground })),
    ...(media.videos ?? []).map((c) => ({ label: c.label ?? '', thumb: c.thumbnail, value: { type: 'video', source: c.value ?? '', fit: 'cover', dim: false } as LiveBackground })),
  ];

  const playlistId = context.current_playlist?.id ?? '';

  return (
    <div class="studio-shell">
      <header class="studio-bar">
        <strong class="brand">{context.app_name ?? 'Vesperon'} Studio</strong>
        <label class="playlist-pick">
          <span class="muted">{t('worship_order')}</span>
          <select
            value={String(playlistId)}
            onChange={(event) => {
              const id = (event.currentTarget as HTMLSelectElement).value;
              window.location.search = id ? `?playlist_id=${encodeURIComponent(id)}` : '';
            }}
          >
            <option value="">{t('choose_playlist')}</option>
            {(context.playlists ?? []).map((p) => (
              <option key={p.id} value={String(p.id)}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <span class="spacer" />
        <span class="status-dot" data-status={status} id="relay-status">
          {t(`relay_${status}`)}
        </span>
        <button class={outputsOpen ? 'active' : ''} onClick={() => setOutputsOpen(!outputsOpen)} id="outputs-button">
          {t('outputs')}
        </button>
      </header>
      {outputsOpen && <OutputsPanel origin={context.network_origin ?? window.location.origin} token={context.output_token ?? ''} desktop={context.desktop_app === true} onClose={() => setOutputsOpen(false)} />}
      <aside class="studio-left">
        <section class="panel order-panel">
          <h2>{context.current_playlist ? context.current_playlist.name : t('worship_order')}</h2>
          {model.order.length === 0 ? (
            <p class="muted">{context.current_playlist ? t('empty_playlist') : t('choose_playlist')}</p>
          ) : (
            <ol class="order-list">
              {model.order.map((item) => (
                <li key={item.key}>
                  <button
                    class={`order-row ${selectedKey === item.key ? 'active' : ''} ${liveItem?.key === item.key ? 'on-air' : ''}`}
                    data-key={item.key}
                    onClick={() => setSelectedKey(item.key)}
                    onDblClick={() => item.slides.length > 0 && goLive(item.key, 0)}
                  >
                    <span class="order-type">{item.type === 'presentation' ? '▣' : item.type === 'song' ? '♪' : '¶'}</span>
                    <span class="order-title">{item.title}</span>
                    {item.missing && (
                      <span class="missing" title={t('missing_song')}>
                        !
                      </span>
                    )}
                  </button>
                </li>
              ))}
            </ol>
          )}
        </section>
        <section class="panel library-panel">
          <h2>
            {t('song_library')} <span class="muted">{entries.length} {t('songs_count')}</span>
          </h2>
          <input type="search" placeholder={t('search_song')} value={query} onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)} id="song-search" />
          <div class="filters">
            <select value={collection} onChange={(event) => setCollection((event.currentTarget as HTMLSelectElement).value)} id="collection-filter">
              <option value="">{t('all_collections')}</option>
              {(context.song_collections ?? []).map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
            <select value={category} onChange={(event) => setCategory((event.currentTarget as HTMLSelectElement).value)} id="category-filter">
              <option value="">{t('all_categories')}</option>
              {(context.song_categories ?? []).map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </div>
          {model.songs.length === 0 ? <p class="muted">{t('no_songs')}</p> : <VirtualList
              entries={entries}
              selected={selectedKey}
              onPick={(item) => setSelectedKey(item.key)}
              onLive={(item) => {
                setSelectedKey(item.key);
                if (item.slides.length > 0) goLive(item.key, 0);
              }}
            />}
        </section>
      </aside>
      <main class="panel studio-preview">
        <h2>
          {t('preview')}
          {selected && <span class="muted"> · {selected.title}</span>}
        </h2>
        {selected?.missing && <p class="warning-line">{t('missing_song')}</p>}
        {selected?.interactive && selected.presentationId && context.desktop_app && (
          <PowerPointStrip
            key={selected.key}
            presentationId={selected.presentationId}
            slideNumber={position?.key === selected.key ? position.slideIndex + 1 : 1}
            onChange={(control) => (slideShow.current = control)}
          />
        )}
        {!selected ? (
          <p class="muted">{t('select_item')}</p>
        ) : (
          <div class="slide-grid">
            {selected.slides.map((slide, index) => {
              const onAir = liveItem?.key === selected.key && position?.slideIndex === index;
              return (
                <button
                  key={index}
                  class={`slide-card ${onAir ? 'on-air' : ''} ${onAir && mode !== 'text' ? 'covered' : ''}`}
                  data-index={index}
                  onClick={() => goLive(selected.key, index)}
                >
                  <span class="slide-label">{slide.label || `${t('slide')} ${index + 1}`}</span>
                  {slide.image_url ? <img src={slide.thumbnail_url || slide.image_url} alt={slide.label} loading="lazy" /> : <span class="slide-text">{slide.text}</span>}
                </button>
              );
            })}
          </div>
        )}
      </main>
      <aside class="panel studio-live">
        <h2>
          {t('live')} {mode !== 'text' && <span class={`mode-badge mode-${mode}`}>{t(mode)}</span>}
        </h2>
        <LivePreview state={liveState} />
        <div class="live-now">
          <div class="muted">{t('current_slide')}</div>
          <div class="live-now-text" id="live-current">
            {liveItem ? `${liveItem.title} · ${liveState?.slide?.label || `${t('slide')} ${(position?.slideIndex ?? 0) + 1}`}` : t('no_slide_displayed')}
          </div>
          <div class="muted">{t('next_slide')}</div>
          <div class="live-next-text" id="live-next">
            {nextSlide ? slideSummary(nextSlide) : '—'}
          </div>
        </div>
        <div class="live-nav">
          <button onClick={() => move(-1)} title="← ↑ PageUp" id="prev-button">
            ‹ {t('previous')}
          </button>
          <button onClick={() => move(1)} title="→ ↓ PageDown Space" id="next-button">
            {t('next')} ›
          </button>
        </div>
        <div class="live-modes">
          <button class={`danger ${mode === 'black' ? 'active' : ''}`} onClick={() => toggle('black')} title="B" id="black-button">
            {t('black')} <kbd>B</kbd>
          </button>
          <button class={mode === 'blank' ? 'active' : ''} onClick={() => toggle('blank')} title="C" id="blank-button">
            {t('blank')} <kbd>C</kbd>
          </button>
          <button class={mode === 'logo' ? 'active' : ''} onClick={() => toggle('logo')} title="L" id="logo-button" disabled={!logo}>
            {t('logo')} <kbd>L</kbd>
          </button>
          <button class={mode === 'clear' ? 'active' : ''} onClick={() => publish({ mode: 'clear' })} title="Esc" id="clear-button">
            {t('clear')} <kbd>Esc</kbd>
          </button>
        </div>
        <h3>{t('background')}</h3>
        <div class="background-grid">
          {backgrounds.map((entry) => {
            const active = entry.value.type === background.type && entry.value.source === background.source;
            return (
              <button
                key={`${entry.value.type}:${entry.value.source}`}
                class={`background-chip ${active ? 'active' : ''}`}
                title={entry.label}
                onClick={() => publish({ background: entry.value })}
                style={entry.value.type === 'color' ? { background: entry.value.source } : undefined}
              >
                {entry.thumb && entry.value.type === 'image' ? <img src={entry.thumb} alt="" loading="lazy" /> : <span>{entry.label}</span>}
              </button>
            );
          })}
        </div>
        <details class="shortcuts">
          <summary>{t('keyboard_shortcuts')}</summary>
          <p>→ ↓ PageDown Space: {t('next')} · ← ↑ PageUp: {t('previous')} · B: {t('black')} · C: {t('blank')} · L: {t('logo')} · Esc: {t('clear')}</p>
        </details>
      </aside>
    </div>
  );
}

render(<Studio />, appRoot());
