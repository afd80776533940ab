// A small Studio: a worship order with an item that has no slides, and a library in which one song
// is also in the order.
import type { ItemPayload } from '../src/live/studio_model';

const slides = (...texts: string[]) => texts.map((text, i) => ({ text, label: `Verse ${i + 1}` }));

export const SONGS: ItemPayload[] = [
  { id: 101, title: 'Kasih Setia', collection: 'KJ', category: 'Pujian', lyrics: 'Kasih setiaMu\nBesar setiaMu', slides: slides('a1', 'a2', 'a3') },
  { id: 102, title: 'Anugerah Ajaib', collection: 'NKB', category: 'Penyembahan', lyrics: 'Betapa manisnya', slides: slides('b1', 'b2') },
  { id: 103, title: 'Setia Selamanya', collection: 'KJ', category: 'Penyembahan', note: 'pelan', lyrics: 'Péndék', slides: slides('c1') },
  { id: 104, title: 'Doa', collection: 'PKJ', category: '', lyrics: 'Kasih setia Tuhan', slides: [] },
];

export const ORDER: ItemPayload[] = [
  { detail_id: 1, type: 'song', ...SONGS[0] },
  { detail_id: 2, type: 'text', id: null, title: 'Pengumuman', collection: 'Playlist', slides: slides('t1', 't2') },
  { detail_id: 3, type: 'text', id: null, title: 'Kosong', collection: 'Playlist', slides: [] },
  { detail_id: 4, type: 'song', ...SONGS[1], song_missing: true },
  {
    detail_id: 5,
    type: 'presentation',
    id: 'deck1',
    title: 'Warta',
    presentation_mode: 'interactive',
    slides: [{ text: '', label: 'Slide 1', image_url: '/library/presentations/deck1/asset/slides/s1.png' }],
  },
];
