// The Studio model: items from the server's payloads, search, the walk through the worship order and
// the live state a position composes into.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_STYLE, type LiveBackground } from '../src/live/state';
import { buildStudioModel, composeState, filterSongs, type Position, step } from '../src/live/studio_model';
import { ORDER, SONGS } from './fixture';

const model = buildStudioModel(SONGS, ORDER);
const NONE: LiveBackground = { type: 'none', source: '', fit: 'cover', dim: false };
const BLUE: LiveBackground = { type: 'color', source: '#1e3a8a', fit: 'cover', dim: false };

describe('building the model', () => {
  test('library songs and order items get distinct keys, and every key finds its item', () => {
    assert.deepEqual(
      model.order.map((item) => [item.key, item.type, item.orderIndex]),
      [
        ['detail:1', 'song', 0],
        ['detail:2', 'text', 1],
        ['detail:3', 'text', 2],
        ['detail:4', 'song', 3],
        ['detail:5', 'presentation', 4],
      ],
    );
    assert.deepEqual(model.songs.map((entry) => entry.item.key), ['song:101', 'song:102', 'song:103', 'song:104']);
    for (const item of [...model.order, ...model.songs.map((entry) => entry.item)]) assert.equal(model.items.get(item.key), item);
    assert.ok(model.songs.every((entry) => entry.item.orderIndex === -1));
  });

  test('a missing song, a presentation and an untitled payload keep what the Studio needs', () => {
    assert.equal(model.items.get('detail:4')?.missing, true);
    assert.equal(model.items.get('detail:1')?.missing, false);
    const deck = model.items.get('detail:5');
    assert.deepEqual([deck?.presentationId, deck?.interactive], ['deck1', true]);
    assert.equal(deck?.slides[0].image_url, '/library/presentations/deck1/asset/slides/s1.png');
    assert.equal(buildStudioModel([{ id: 7, slides: [{ text: null, label: null }] }]).songs[0].item.title, 'Tanpa Judul');
    assert.deepEqual(buildStudioModel([{ id: 7, slides: [{ text: null, label: null }] }]).songs[0].item.slides, [{ text: '', label: '' }]);
    assert.equal(buildStudioModel().order.length, 0);
  });
});

describe('searching the library', () => {
  const cases: { query: string; collection?: string; category?: string; titles: string[] }[] = [
    { query: '', titles: ['Kasih Setia', 'Anugerah Ajaib', 'Setia Selamanya', 'Doa'] },
    // Title hits come before lyric hits, each in library order.
    { query: 'setia', titles: ['Kasih Setia', 'Setia Selamanya', 'Doa'] },
    { query: 'KASIH   setia', titles: ['Kasih Setia', 'Doa'] },
    { query: 'pendek', titles: ['Setia Selamanya'] }, // accents in the lyrics
    { query: 'penyembáhan', titles: ['Anugerah Ajaib', 'Setia Selamanya'] }, // an accent typed
    { query: 'pelan', titles: ['Setia Selamanya'] }, // the note
    { query: 'setia', collection: 'KJ', titles: ['Kasih Setia', 'Setia Selamanya'] },
    { query: '', category: 'Penyembahan', titles: ['Anugerah Ajaib', 'Setia Selamanya'] },
    { query: 'setia', collection: 'NKB', titles: [] },
    { query: 'setia tidakada', titles: [] }, // every word must match
  ];
  for (const c of cases) {
    test(`"${c.query}" in ${c.collection ?? 'all'}/${c.category ?? 'all'}`, () => {
      assert.deepEqual(filterSongs(model, c.query, c.collection, c.category).map((entry) => entry.item.title), c.titles);
    });
  }
});

describe('stepping through the order', () => {
  const cases: { from: Position; direction: 1 | -1; to: Position | null; why: string }[] = [
    { from: { key: 'detail:1', slideIndex: 0 }, direction: 1, to: { key: 'detail:1', slideIndex: 1 }, why: 'within an item' },
    { from: { key: 'detail:1', slideIndex: 2 }, direction: 1, to: { key: 'detail:2', slideIndex: 0 }, why: 'past the last slide' },
    { from: { key: 'detail:2', slideIndex: 0 }, direction: -1, to: { key: 'detail:1', slideIndex: 2 }, why: 'back to the last slide' },
    { from: { key: 'detail:2', slideIndex: 1 }, direction: 1, to: { key: 'detail:4', slideIndex: 0 }, why: 'over an item without slides' },
    { from: { key: 'detail:4', slideIndex: 0 }, direction: -1, to: { key: 'detail:2', slideIndex: 1 }, why: 'back over it' },
    { from: { key: 'detail:5', slideIndex: 0 }, direction: 1, to: null, why: 'the end of the order' },
    { from: { key: 'detail:1', slideIndex: 0 }, direction: -1, to: null, why: 'the start of the order' },
    { from: { key: 'song:101', slideIndex: 2 }, direction: 1, to: null, why: 'a library song does not run into the order' },
    { from: { key: 'song:101', slideIndex: 0 }, direction: 1, to: { key: 'song:101', slideIndex: 1 }, why: 'within a library song' },
    { from: { key: 'unknown', slideIndex: 0 }, direction: 1, to: null, why: 'an unknown key' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(step(model.items, model.order, c.from, c.direction), c.to));
  }
});

describe('composing the live state', () => {
  const compose = (position: Position | null, extra: Partial<Parameters<typeof composeState>[0]> = {}) =>
    composeState({ items: model.items, order: model.order, position, mode: 'text', background: NONE, logo: null, previousUpdatedAt: 0, ...extra });

  test('a slide on air carries its item, its neighbours and the order', () => {
    const state = compose({ key: 'detail:1', slideIndex: 2 });
    assert.deepEqual(state.item, { key: 'detail:1', title: 'Kasih Setia', type: 'song' });
    assert.deepEqual([state.slideIndex, state.slideCount, state.slide?.text, state.next?.text], [2, 3, 'a3', 't1']);
    assert.deepEqual(state.nextItem, { key: 'detail:2', title: 'Pengumuman' });
    assert.deepEqual(state.order.map((entry) => entry.key), ['detail:1', 'detail:2', 'detail:3', 'detail:4', 'detail:5']);
    assert.deepEqual(state.style, DEFAULT_STYLE);
  });

  test('the next item of the order, for the stage between items', () => {
    const cases: [Position | null, string | null][] = [
      [null, 'detail:1'], // nothing on air: the first item
      [{ key: 'detail:2', slideIndex: 0 }, 'detail:3'], // the next item even without slides
      [{ key: 'detail:5', slideIndex: 0 }, null], // the last one
      [{ key: 'song:102', slideIndex: 0 }, null], // a library song outside the order
    ];
    for (const [position, expected] of cases) assert.equal(compose(position).nextItem?.key ?? null, expected, JSON.stringify(position));
  });

  test('text with nothing to show is clear; the cover modes stay what they are', () => {
    assert.equal(compose(null).mode, 'clear');
    assert.equal(compose(null, { mode: 'black' }).mode, 'black');
    assert.equal(compose({ key: 'unknown', slideIndex: 0 }).item, null);
    assert.equal(compose({ key: 'detail:1', slideIndex: 0 }, { mode: 'blank' }).mode, 'blank');
  });

  test('a camera on air without a slide keeps the frame on air and travels in the state', () => {
    const feed = { id: 'feed-1', name: 'Mimbar', type: 'webcam', layout: 'pip' as const, fit: 'contain' as const, rotation: 0, flip_horizontal: false, flip_vertical: false };
    const state = compose(null, { feed });
    assert.equal(state.mode, 'text');
    assert.deepEqual(state.feed, feed);
    assert.equal(compose(null).feed, null);
    assert.equal(compose(null, { feed, mode: 'black' }).mode, 'black');
  });

  test('a position past the end of a shortened item shows its last slide', () => {
    const state = compose({ key: 'detail:1', slideIndex: 9 });
    assert.deepEqual([state.slideIndex, state.slide?.text], [2, 'a3']);
  });

  test('background: a picture slide has none, the operator choice wins over the song style', () => {
    const styled = buildStudioModel(
      [{ id: 9, title: 'Styled', slides: [{ text: 'x', label: '' }], text_style: { background_type: 'color', background_source: '#ff0000', font_size: 90 } }],
      [],
    );
    const composeStyled = (background: LiveBackground) =>
      composeState({ items: styled.items, order: [], position: { key: 'song:9', slideIndex: 0 }, mode: 'text', background, logo: null, previousUpdatedAt: 0 });
    assert.equal(composeStyled(NONE).background.source, '#ff0000');
    assert.equal(composeStyled(BLUE).background.source, '#1e3a8a');
    assert.equal(composeStyled(NONE).style.fontSize, 90);
    assert.equal(compose({ key: 'detail:5', slideIndex: 0 }, { background: BLUE }).background.type, 'none');
    assert.equal(compose({ key: 'detail:1', slideIndex: 0 }, { background: BLUE }).background.source, '#1e3a8a');
  });

  test('updatedAt always rises, also when the clock stands still or went back', () => {
    const ahead = Date.now() + 60_000;
    const first = compose(null, { previousUpdatedAt: ahead });
    const second = compose(null, { previousUpdatedAt: first.updatedAt });
    assert.equal(first.updatedAt, ahead + 1);
    assert.equal(second.updatedAt, ahead + 2);
    assert.ok(compose(null).updatedAt >= Date.now() - 1000);
  });
});
