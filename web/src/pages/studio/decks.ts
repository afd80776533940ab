// Slide decks in the Studio: the Library's decks as items the preview and the live path can show,
// and a deck added to the open worship order. Pure functions over the Studio model; the model is
// never changed in place, so a new model re-renders everything that shows it.
import { type ItemPayload, scheduleItem, type StudioItem, type StudioModel } from '../../live/studio_model';

export interface DeckSlide {
  number?: number;
  image?: string;
  thumbnail?: string;
  image_url?: string;
  thumbnail_url?: string;
}

/** A deck as the presentation routes answer it. */
export interface DeckPayload {
  id: string;
  title?: string;
  format?: string;
  mode?: string;
  slide_count?: number;
  aspect_ratio?: string;
  slides?: DeckSlide[];
  native_available?: boolean;
  created_at?: string;
  updated_at?: string;
}

export const DECK_KEY_PREFIX = 'deck:';

export function deckKey(id: string): string {
  return `${DECK_KEY_PREFIX}${id}`;
}

/** The deck in the shape the server gives a presentation item of a worship order. */
export function deckItemPayload(deck: DeckPayload, detailId?: number): ItemPayload {
  const slides = Array.isArray(deck.slides) ? deck.slides : [];
  return {
    id: deck.id,
    detail_id: detailId,
    type: 'presentation',
    title: deck.title || 'Tanpa Judul',
    collection: 'Presentasi',
    presentation_format: deck.format ?? '',
    presentation_mode: deck.mode || 'static',
    slides: slides.map((slide, index) => ({
      text: '',
      label: `Slide ${slide.number ?? index + 1}`,
      image_url: slide.image_url ?? '',
      thumbnail_url: slide.thumbnail_url ?? '',
    })),
  };
}

/** A Library deck as a Studio item: it goes live slide by slide, outside the worship order. */
export function libraryDeckItem(deck: DeckPayload): StudioItem {
  return { ...scheduleItem(deckItemPayload(deck), -1), key: deckKey(deck.id) };
}

/** The model with exactly these Library decks (earlier ones that are gone are dropped). */
export function withLibraryDecks(model: StudioModel, decks: DeckPayload[]): StudioModel {
  const items = new Map([...model.items].filter(([key]) => !key.startsWith(DECK_KEY_PREFIX)));
  for (const deck of decks) {
    const item = libraryDeckItem(deck);
    items.set(item.key, item);
  }
  return { ...model, items };
}

/** The model with the deck appended to the worship order as item `detailId`. */
export function withOrderedDeck(model: StudioModel, deck: DeckPayload, detailId: number): StudioModel {
  const item = scheduleItem(deckItemPayload(deck, detailId), model.order.length);
  const items = new Map(model.items);
  items.set(item.key, item);
  return { ...model, items, order: [...model.order, item] };
}

/** The detail id a playlist answer gave the deck just added: its newest item showing that deck. */
export function addedDetailId(
  playlist: { details?: { id?: number; sequence?: number; type?: string; content?: string }[] } | null | undefined,
  deckId: string,
): number | null {
  let best: { id: number; sequence: number } | null = null;
  for (const detail of playlist?.details ?? []) {
    if (detail.type !== 'presentation' || detail.content !== deckId || typeof detail.id !== 'number') continue;
    const sequence = detail.sequence ?? 0;
    if (!best || sequence >= best.sequence) best = { id: detail.id, sequence };
  }
  return best?.id ?? null;
}

/** The import's progress as one line for the page, in the page's language. */
export interface ImportState {
  phase: 'uploading' | 'saving' | 'converting' | 'rendering' | 'finishing';
  /** Upload: percent sent; rendering: pages done. */
  done: number;
  total: number;
}

/** 0..1 for the progress bar: the upload is the first fifth, the pages the rest. */
export function importFraction(state: ImportState): number {
  const UPLOAD_SHARE = 0.2;
  switch (state.phase) {
    case 'uploading':
      return UPLOAD_SHARE * Math.min(1, Math.max(0, state.done / 100));
    case 'saving':
    case 'converting':
      return UPLOAD_SHARE;
    case 'rendering':
      return state.total > 0 ? UPLOAD_SHARE + (1 - UPLOAD_SHARE) * Math.min(1, state.done / state.total) : UPLOAD_SHARE;
    case 'finishing':
      return 1;
  }
}
