// The Studio's items and how a position in them becomes a live state.
import { fold, rankMatches, searchTerms } from '../lib/song_search';
import {
  DEFAULT_STYLE,
  type LiveBackground,
  type LiveMode,
  type LiveSlide,
  type LiveState,
  resolveStyle,
  styleBackground,
  type LiveOverlay,
  type LiveFeed,
} from './state';

export interface PayloadSlide {
  text?: string | null;
  label?: string | null;
  block_index?: number | null;
  image_url?: string;
  thumbnail_url?: string;
}

/** A Studio song payload or a playlist item payload, as the server puts them in the page. */
export interface ItemPayload {
  id?: number | string | null;
  detail_id?: number;
  sequence?: number;
  type?: string;
  title?: string;
  artist?: string;
  collection?: string;
  category?: string;
  note?: string;
  lyrics?: string;
  slides?: PayloadSlide[];
  text_style?: unknown;
  song_missing?: boolean;
  presentation_format?: string;
  presentation_mode?: string;
}

export interface StudioItem {
  key: string;
  title: string;
  type: string;
  collection: string;
  category: string;
  slides: LiveSlide[];
  textStyle: unknown;
  missing: boolean;
  /** Position in the worship order, -1 for library songs. */
  orderIndex: number;
  /** Presentation items: the presentation's id and whether it can play as a native slide show. */
  presentationId?: string;
  interactive?: boolean;
  /** Song items: the Library song, its lyrics and each slide's lyric block, for the quick block edit. */
  songId?: number;
  lyrics?: string;
  blockIndexes?: (number | null)[];
}

function songFields(payload: ItemPayload): Pick<StudioItem, 'songId' | 'lyrics' | 'blockIndexes'> {
  const id = typeof payload.id === 'number' ? payload.id : Number.parseInt(String(payload.id ?? ''), 10);
  if (!Number.isFinite(id)) return {};
  const slides = Array.isArray(payload.slides) ? payload.slides : [];
  return { songId: id, lyrics: payload.lyrics ?? '', blockIndexes: slides.map((slide) => slide.block_index ?? null) };
}

function slidesOf(payload: ItemPayload): LiveSlide[] {
  const slides = Array.isArray(payload.slides) ? payload.slides : [];
  return slides.map((slide) => {
    const out: LiveSlide = { text: slide.text ?? '', label: slide.label ?? '' };
    if (slide.image_url) out.image_url = slide.image_url;
    if (slide.thumbnail_url) out.thumbnail_url = slide.thumbnail_url;
    return out;
  });
}

export function songItem(payload: ItemPayload): StudioItem {
  return {
    key: `song:${payload.id}`,
    title: payload.title || 'Tanpa Judul',
    type: 'song',
    collection: payload.collection ?? '',
    category: payload.category ?? '',
    slides: slidesOf(payload),
    textStyle: payload.text_style,
    missing: false,
    orderIndex: -1,
    ...songFields(payload),
  };
}

export function scheduleItem(payload: ItemPayload, orderIndex: number): StudioItem {
  return {
    key: `detail:${payload.detail_id ?? orderIndex}`,
    title: payload.title || 'Tanpa Judul',
    type: payload.type || 'text',
    collection: payload.collection ?? '',
    category: payload.category ?? '',
    slides: slidesOf(payload),
    textStyle: payload.text_style,
    missing: payload.song_missing === true,
    orderIndex,
    ...(payload.type === 'presentation'
      ? { presentationId: String(payload.id ?? ''), interactive: payload.presentation_mode === 'interactive' }
      : {}),
    ...(payload.type === 'song' && !payload.song_missing ? songFields(payload) : {}),
  };
}

export interface Position {
  key: string;
  slideIndex: number;
}

/** The position after (`step` 1) or before (-1) `at`, across the worship order; null at the ends. */
export function step(items: Map<string, StudioItem>, order: StudioItem[], at: Position, direction: 1 | -1): Position | null {
  const item = items.get(at.key);
  if (!item) return null;
  const index = at.slideIndex + direction;
  if (index >= 0 && index < item.slides.length) return { key: item.key, slideIndex: index };
  if (item.orderIndex < 0) return null;
  for (let o = item.orderIndex + direction; o >= 0 && o < order.length; o += direction) {
    const other = order[o];
    if (other.slides.length === 0) continue;
    return { key: other.key, slideIndex: direction === 1 ? 0 : other.slides.length - 1 };
  }
  return null;
}

export interface Composition {
  items: Map<string, StudioItem>;
  order: StudioItem[];
  position: Position | null;
  mode: LiveMode;
  /** The operator's background choice; "none" leaves it to the song's style. */
  background: LiveBackground;
  logo: { source: string; media_type: string } | null;
  /** The overlays the operator put on air. */
  overlays?: LiveOverlay[];
  /** The camera the operator put on air, or null. */
  feed?: LiveFeed | null;
  previousUpdatedAt: number;
}

/**
 * The item of the worship order that comes after `item`: the first one when nothing is on air, none
 * after the last item or while a library song that is not in the order is on air.
 */
export function nextOrderItem(order: StudioItem[], item: StudioItem | null): { key: string; title: string } | null {
  const index = item ? (item.orderIndex >= 0 ? item.orderIndex + 1 : order.length) : 0;
  const next = order[index];
  return next ? { key: next.key, title: next.title } : null;
}

/** The live state for a composition; `updatedAt` strictly above the previous one. */
export function composeState(c: Composition): LiveState {
  const item = c.position ? c.items.get(c.position.key) ?? null : null;
  const slideIndex = item && c.position ? Math.min(c.position.slideIndex, Math.max(0, item.slides.length - 1)) : 0;
  const slide = item ? item.slides[slideIndex] ?? null : null;
  const nextPosition = item && c.position ? step(c.items, c.order, { key: item.key, slideIndex }, 1) : null;
  const nextItem = nextPosition ? c.items.get(nextPosition.key) : null;
  const next = nextItem && nextPosition ? nextItem.slides[nextPosition.slideIndex] ?? null : null;
  const isPicture = Boolean(slide?.image_url);
  const songBackground = item ? styleBackground(item.textStyle) : null;
  const background: LiveBackground = isPicture
    ? { type: 'none', source: '', fit: 'contain', dim: false }
    : c.background.type !== 'none'
      ? c.background
      : songBackground ?? c.background;
  return {
    updatedAt: Math.max(Date.now(), c.previousUpdatedAt + 1),
    // A camera on air without a slide is still something on air: the frame shows it over the background.
    mode: item || c.feed ? c.mode : c.mode === 'text' ? 'clear' : c.mode,
    item: item ? { key: item.key, title: item.title, type: item.type } : null,
    nextItem: nextOrderItem(c.order, item),
    slideIndex,
    slideCount: item ? item.slides.length : 0,
    slide,
    next,
    slides: item ? item.slides : [],
    order: c.order.map((entry) => ({ key: entry.key, title: entry.title })),
    style: item ? resolveStyle(item.textStyle, DEFAULT_STYLE) : { ...DEFAULT_STYLE },
    background,
    logo: c.logo,
    overlays: c.overlays ?? [],
    feed: c.feed ?? null,
  };
}

export { fold };

/** A library song with its folded texts, searched on every key press. */
export interface SearchEntry {
  item: StudioItem;
  title: string;
  haystack: string;
}

/**
 * Everything the Studio can put on air: the library songs (searchable) and the worship order, with
 * one map from key to item over both. Built once per page load from the server's payloads.
 */
export interface StudioModel {
  items: Map<string, StudioItem>;
  songs: SearchEntry[];
  order: StudioItem[];
}

export function buildStudioModel(songPayloads: ItemPayload[] = [], schedulePayloads: ItemPayload[] = []): StudioModel {
  const items = new Map<string, StudioItem>();
  const songs: SearchEntry[] = [];
  for (const payload of songPayloads) {
    const item = songItem(payload);
    items.set(item.key, item);
    songs.push({
      item,
      title: fold(item.title),
      haystack: fold([payload.title, payload.collection, payload.category, payload.note, payload.lyrics].join('\n')),
    });
  }
  const order = schedulePayloads.map((payload, index) => scheduleItem(payload, index));
  for (const item of order) items.set(item.key, item);
  return { items, songs, order };
}

/**
 * The songs matching every word of `query` (title, lyrics, collection, category or note; case and
 * accents ignored) within the chosen collection and category: title matches first, each group in
 * library order.
 */
export function filterSongs(model: StudioModel, query: string, collection = '', category = ''): SearchEntry[] {
  return rankMatches(
    model.songs,
    searchTerms(query),
    (entry) => (!collection || entry.item.collection === collection) && (!category || entry.item.category === category),
  );
}
