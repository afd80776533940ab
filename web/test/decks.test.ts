// Slide decks in the Studio model: Library decks as items, a deck added to the worship order, the
// detail id the playlist answer gave it, and the import's progress bar.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { buildStudioModel, composeState, step } from '../src/live/studio_model';
import { addedDetailId, type DeckPayload, deckKey, importFraction, withLibraryDecks, withOrderedDeck } from '../src/pages/studio/decks';
import { NO_BACKGROUND } from '../src/live/composition';
import { ORDER, SONGS } from './fixture';

const url = (id: string, kind: string, n: number) => `/library/presentations/${id}/asset/${kind}/slide-000${n}.${kind === 'slides' ? 'png' : 'jpg'}`;
const deck = (id: string, pages: number, extra: Partial<DeckPayload> = {}): DeckPayload => ({
  id,
  title: `Deck ${id}`,
  format: 'PDF',
  mode: 'static',
  slide_count: pages,
  slides: Array.from({ length: pages }, (_, i) => ({ number: i + 1, image_url: url(id, 'slides', i + 1), thumbnail_url: url(id, 'thumbnails', i + 1) })),
  ...extra,
});

describe('decks in the Studio model', () => {
  const base = buildStudioModel(SONGS, ORDER);

  test('Library decks become items of their own, replaced as a whole and never touching the rest', () => {
    const first = withLibraryDecks(base, [deck('a', 2), deck('b', 1, { mode: 'interactive' })]);
    const a = first.items.get(deckKey('a'));
    assert.ok(a);
    assert.equal(a.type, 'presentation');
    assert.equal(a.orderIndex, -1);
    assert.equal(a.presentationId, 'a');
    assert.deepEqual(a.slides.map((s) => [s.label, s.image_url, s.thumbnail_url]), [
      ['Slide 1', url('a', 'slides', 1), url('a', 'thumbnails', 1)],
      ['Slide 2', url('a', 'slides', 2), url('a', 'thumbnails', 2)],
    ]);
    assert.equal(first.items.get(deckKey('b'))?.interactive, true);
    const second = withLibraryDecks(first, [deck('b', 1)]);
    assert.equal(second.items.get(deckKey('a')), undefined);
    assert.equal(second.items.size, base.items.size + 1);
    assert.equal(base.items.get(deckKey('a')), undefined, 'the earlier model is left as it was');
    assert.equal(second.order, base.order);
  });

  test('a Library deck goes live as pictures, slide by slide, and stops at its last slide', () => {
    const model = withLibraryDecks(base, [deck('a', 2)]);
    const key = deckKey('a');
    const state = composeState({ items: model.items, order: model.order, position: { key, slideIndex: 1 }, mode: 'text', background: NO_BACKGROUND, logo: null, previousUpdatedAt: 0 });
    assert.equal(state.slide?.image_url, url('a', 'slides', 2));
    assert.equal(state.background.type, 'none');
    assert.deepEqual(step(model.items, model.order, { key, slideIndex: 0 }, 1), { key, slideIndex: 1 });
    assert.equal(step(model.items, model.order, { key, slideIndex: 1 }, 1), null);
  });

  test('a deck added to the order is its last item under the new detail id', () => {
    const model = withOrderedDeck(base, deck('a', 3), 77);
    const added = model.order[model.order.length - 1];
    assert.equal(added.key, 'detail:77');
    assert.equal(added.orderIndex, base.order.length);
    assert.equal(model.items.get('detail:77'), added);
    assert.equal(added.slides.length, 3);
    assert.equal(base.order.length, ORDER.length);
    const last = base.order[base.order.length - 1];
    assert.deepEqual(step(model.items, model.order, { key: last.key, slideIndex: last.slides.length - 1 }, 1), { key: 'detail:77', slideIndex: 0 });
  });

  test('the added item is the newest detail that shows the deck', () => {
    const details = [
      { id: 5, sequence: 1, type: 'presentation', content: 'a' },
      { id: 6, sequence: 2, type: 'song', content: '' },
      { id: 9, sequence: 3, type: 'presentation', content: 'a' },
      { id: 8, sequence: 4, type: 'presentation', content: 'b' },
    ];
    assert.equal(addedDetailId({ details }, 'a'), 9);
    assert.equal(addedDetailId({ details }, 'c'), null);
    assert.equal(addedDetailId(null, 'a'), null);
  });

  test('the progress bar: the upload fills the first fifth, the pages the rest, and it never runs back', () => {
    const steps = [
      importFraction({ phase: 'uploading', done: 0, total: 0 }),
      importFraction({ phase: 'uploading', done: 50, total: 0 }),
      importFraction({ phase: 'saving', done: 0, total: 0 }),
      importFraction({ phase: 'rendering', done: 0, total: 60 }),
      importFraction({ phase: 'rendering', done: 30, total: 60 }),
      importFraction({ phase: 'rendering', done: 60, total: 60 }),
      importFraction({ phase: 'finishing', done: 60, total: 60 }),
    ];
    assert.deepEqual(steps.map((f) => Math.round(f * 1000) / 1000), [0, 0.1, 0.2, 0.2, 0.6, 1, 1]);
  });
});
