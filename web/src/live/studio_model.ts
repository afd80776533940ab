// The Studio's items and how a position in them becomes a live state.
import { songSlides } from '../lib/lyrics';
import { fold, searchTerms } from '../lib/song_search';
import { songSearchIndex } from '../lib/song_search_index';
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
 * one map from key to item over both. The order comes with the page; the library songs join from the
 * song list (`songsLoaded` false until then).
 */
export interface StudioModel {
  items: Map<string, StudioItem>;
  songs: SearchEntry[];
  order: StudioItem[];
  songsLoaded?: boolean;
}

/** One song of the server's compact song list ("/song/list"). */
export interface SongRow {
  id: number;
  title: string;
  collection: string;
  category: string;
  note: string;
  /** null in the page's first rows, which come without lyrics. */
  lyrics: string | null;
  textStyle: unknown;
}

/** The compact song list as the server sends it: column names, then one array per song. */
export interface SongList {
  fields: string[];
  songs: unknown[][];
}

export function songRows(list: SongList): SongRow[] {
  const column = new Map(list.fields.map((name, i) => [name, i]));
  const at = (name: string) => column.get(name) ?? -1;
  const [id, title, collection, category, note, lyrics, style] = ['id', 'title', 'collection', 'category', 'note', 'lyrics', 'text_style'].map(at);
  const text = (value: unknown) => (typeof value === 'string' ? value : value == null ? '' : String(value));
  return list.songs.map((row) => ({
    id: Number(row[id]),
    title: text(row[title]),
    collection: text(row[collection]),
    category: text(row[category]),
    note: text(row[note]),
    lyrics: lyrics < 0 ? null : text(row[lyrics]),
    textStyle: row[style] && typeof row[style] === 'object' && !Array.isArray(row[style]) ? row[style] : {},
  }));
}

/**
 * A library song from the song list. Its slides are cut by the browser's splitter (the server's rules)
 * when first asked for: a Library of 20,000 songs shows and searches at once, and only the songs the
 * operator looks at are ever split. New lyrics drop the slides, so they are cut again from them. A song
 * of the page's first rows has no lyrics yet: no slides either, so it cannot go on air before the list
 * brings them (a placeholder text must never reach the screens).
 */
export class LibrarySong implements StudioItem {
  readonly key: string;
  readonly type = 'song';
  readonly missing = false;
  readonly orderIndex = -1;
  readonly songId: number;
  title: string;
  collection: string;
  category: string;
  textStyle: unknown;
  #lyrics: string | null;
  #slides: LiveSlide[] | null = null;
  #blocks: (number | null)[] | null = null;

  constructor(row: SongRow) {
    this.key = `song:${row.id}`;
    this.songId = row.id;
    this.title = row.title || 'Tanpa Judul';
    this.collection = row.collection;
    this.category = row.category;
    this.textStyle = row.textStyle;
    this.#lyrics = row.lyrics;
  }

  /** False for a first-rows song until the song list brought its lyrics. */
  get loaded(): boolean {
    return this.#lyrics !== null;
  }
  get lyrics(): string {
    return this.#lyrics ?? '';
  }
  set lyrics(lyrics: string) {
    this.#lyrics = lyrics;
    this.#slides = null;
    this.#blocks = null;
  }
  get slides(): LiveSlide[] {
    if (this.#lyrics === null) return [];
    if (this.#slides === null) this.#split();
    return this.#slides!;
  }
  set slides(slides: LiveSlide[]) {
    this.#slides = slides;
  }
  get blockIndexes(): (number | null)[] {
    if (this.#lyrics === null) return [];
    if (this.#blocks === null) this.#split();
    return this.#blocks!;
  }
  set blockIndexes(blocks: (number | null)[]) {
    this.#blocks = blocks;
  }

  #split() {
    const slides = songSlides(this.#lyrics);
    if (this.#slides === null) this.#slides = slides.map((slide) => ({ text: slide.text, label: slide.label }));
    if (this.#blocks === null) this.#blocks = slides.map((slide) => slide.block_index);
  }
}

/**
 * A library song's search entry. Its folded keys are made once, when first needed or by `prepareSearch`
 * (which the Studio runs in slices just after the list arrived), so a keystroke only compares.
 */
class SongEntry implements SearchEntry {
  #title: string | null = null;
  #haystack: string | null = null;
  constructor(
    readonly item: StudioItem,
    readonly source: string,
  ) {}
  get title(): string {
    if (this.#title === null) this.#title = fold(this.item.title);
    return this.#title;
  }
  get haystack(): string {
    if (this.#haystack === null) this.#haystack = fold(this.source);
    return this.#haystack;
  }
}

function searchEntry(item: StudioItem, note: string, lyrics: string | null, previous?: SearchEntry): SearchEntry {
  const source = [item.title, item.collection, item.category, note, lyrics ?? ''].join('\n');
  if (previous instanceof SongEntry && previous.source === source) return previous;
  return new SongEntry(item, source);
}

/**
 * Readies the search of `entries` (folds their keys and joins them into the index) for at most
 * `budgetMs`; true when it is ready. Searching works before, only slower.
 */
export function prepareSearch(entries: SearchEntry[], budgetMs = 8): boolean {
  return songSearchIndex(entries).buildAhead(budgetMs);
}

/** The page's first rows (no lyrics yet) as the model's library songs, shown while the list loads. */
export function withFirstRows(model: StudioModel, rows: SongRow[]): StudioModel {
  const songs: SearchEntry[] = [];
  for (const row of rows) {
    const item = new LibrarySong({ ...row, lyrics: null });
    if (!model.items.has(item.key)) model.items.set(item.key, item);
    songs.push(searchEntry(item, row.note, null));
  }
  return { ...model, songs, songsLoaded: false };
}

export interface SongListChange {
  model: StudioModel;
  /** Keys of the items whose slides changed (a library song and the order's items of the same song). */
  changed: string[];
}

/**
 * The model with the library songs of `rows`, in their order. Songs the model holds already keep their
 * item (the live composition and the preview refer to it) and take the list's texts; every item of a
 * song whose lyrics changed, the order's among them, gets the new lyrics. The search keys are folded
 * here, once per song and change, so a keystroke only compares.
 */
export function withSongList(model: StudioModel, rows: SongRow[]): SongListChange {
  const byId = new Map<number, SongRow>();
  for (const row of rows) byId.set(row.id, row);
  const changed: string[] = [];
  for (const item of model.items.values()) {
    if (item.songId === undefined || item.orderIndex < 0) continue;
    const row = byId.get(item.songId);
    if (!row || row.lyrics === null || (row.lyrics === item.lyrics && (row.title || 'Tanpa Judul') === item.title)) continue;
    const slides = songSlides(row.lyrics);
    item.title = row.title || 'Tanpa Judul';
    item.collection = row.collection;
    item.category = row.category;
    item.lyrics = row.lyrics;
    item.slides = slides.map((slide) => ({ text: slide.text, label: slide.label }));
    item.blockIndexes = slides.map((slide) => slide.block_index);
    changed.push(item.key);
  }
  const previous = new Map<string, SearchEntry>();
  for (const entry of model.songs) previous.set(entry.item.key, entry);
  const songs: SearchEntry[] = [];
  for (const row of rows) {
    const key = `song:${row.id}`;
    let item = model.items.get(key);
    if (!item) {
      item = new LibrarySong(row);
      model.items.set(key, item);
    } else {
      const title = row.title || 'Tanpa Judul';
      const lyrics = row.lyrics ?? '';
      const waited = item instanceof LibrarySong && !item.loaded;
      if (waited || item.lyrics !== lyrics || item.title !== title) changed.push(key);
      if (waited || item.lyrics !== lyrics) {
        item.lyrics = lyrics;
        if (!(item instanceof LibrarySong)) {
          const slides = songSlides(lyrics);
          item.slides = slides.map((slide) => ({ text: slide.text, label: slide.label }));
          item.blockIndexes = slides.map((slide) => slide.block_index);
        }
      }
      item.title = title;
      item.collection = row.collection;
      item.category = row.category;
      item.textStyle = row.textStyle;
    }
    songs.push(searchEntry(item, row.note, row.lyrics, previous.get(key)));
  }
  return { model: { items: model.items, songs, order: model.order, songsLoaded: true }, changed };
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
  return { items, songs, order, songsLoaded: true };
}

/**
 * The songs matching every word of `query` (title, lyrics, collection, category or note; case and
 * accents ignored) within the chosen collection and category: title matches first, each group in
 * library order. Without a collection or category the answer is shared with later calls for the same
 * words: never change it.
 */
export function filterSongs(model: StudioModel, query: string, collection = '', category = ''): SearchEntry[] {
  const chosen = collection || category ? (entry: SearchEntry) => (!collection || entry.item.collection === collection) && (!category || entry.item.category === category) : undefined;
  return songSearchIndex(model.songs).search(searchTerms(query), chosen);
}
