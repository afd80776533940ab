// The Studio follows the Library page: when the songs change in another page (the light poll of
// library/sync), the compact song list is read again and every song item takes its new title, texts and
// lyrics, cut into slides by the same splitter as the server's; songs that are new join the library list.
// The model's items map and order stay the same objects, so the live composition keeps working on them.
import { songSlides } from '../../lib/lyrics';
import { fold, songItem, type SearchEntry, type StudioModel } from '../../live/studio_model';

interface SongList {
  fields: string[];
  songs: unknown[][];
}

export interface Refreshed {
  model: StudioModel;
  /** Keys of the items whose slides changed. */
  changed: string[];
}

export async function refreshSongs(model: StudioModel): Promise<Refreshed | null> {
  const response = await fetch('/song/list', { headers: { 'X-Requested-With': 'XMLHttpRequest' }, credentials: 'same-origin' });
  if (!response.ok) return null;
  const list = (await response.json()) as SongList;
  const column = new Map(list.fields.map((name, i) => [name, i]));
  const read = (row: unknown[], name: string) => String(row[column.get(name) ?? -1] ?? '');
  const rows = new Map<number, unknown[]>();
  for (const row of list.songs) rows.set(Number(row[column.get('id') ?? 0]), row);

  const changed: string[] = [];
  for (const item of model.items.values()) {
    if (item.songId === undefined) continue;
    const row = rows.get(item.songId);
    if (!row) continue;
    const lyrics = read(row, 'lyrics');
    const title = read(row, 'title');
    if (lyrics === item.lyrics && title === item.title) continue;
    const slides = songSlides(lyrics);
    item.title = title;
    item.collection = read(row, 'collection');
    item.category = read(row, 'category');
    item.lyrics = lyrics;
    item.slides = slides.map((slide) => ({ text: slide.text, label: slide.label }));
    item.blockIndexes = slides.map((slide) => slide.block_index);
    changed.push(item.key);
  }

  const songs: SearchEntry[] = [];
  for (const [id, row] of rows) {
    let item = model.items.get(`song:${id}`);
    if (!item) {
      const lyrics = read(row, 'lyrics');
      item = songItem({ id, title: read(row, 'title'), collection: read(row, 'collection'), category: read(row, 'category'), note: read(row, 'note'), lyrics, slides: songSlides(lyrics), text_style: {} });
      model.items.set(item.key, item);
    }
    songs.push({
      item,
      title: fold(item.title),
      haystack: fold([item.title, item.collection, item.category, read(row, 'note'), read(row, 'lyrics')].join('\n')),
    });
  }
  return { model: { items: model.items, songs, order: model.order }, changed };
}
