// The song library as the Library page holds it: every song once, a folded search text per song, and
// the filter that the list and the counts share.
import { fold, rankMatches, searchTerms } from '../lib/song_search';
import { getJson } from './api';

export interface Song {
  id: number;
  title: string;
  collection: string;
  category: string;
  key: string;
  tempo: string | number;
  note: string;
  lyrics: string;
  chord: string;
  is_favorite: boolean;
  text_style: Record<string, unknown>;
  created_at: string;
}

export interface Entry {
  song: Song;
  title: string;
  haystack: string;
}

export interface Filter {
  query: string;
  collection: string;
  category: string;
  favorites: boolean;
}

export { fold };

export function songFrom(value: Partial<Song> & { id: number }): Song {
  const style = value.text_style;
  return {
    id: value.id,
    title: value.title ?? '',
    collection: value.collection || 'Default',
    category: value.category ?? '',
    key: value.key ?? '',
    tempo: value.tempo ?? '',
    note: value.note ?? '',
    lyrics: value.lyrics ?? '',
    chord: value.chord ?? '',
    is_favorite: value.is_favorite === true,
    text_style: style && typeof style === 'object' && !Array.isArray(style) ? (style as Record<string, unknown>) : {},
    created_at: value.created_at ?? '',
  };
}

export function entryOf(song: Song): Entry {
  return {
    song,
    title: fold(song.title),
    haystack: fold([song.title, song.collection, song.category, song.note, song.key, song.lyrics].join('\n')),
  };
}

/** Title hits first, then songs that match elsewhere; every term must match. */
export function filterEntries(entries: Entry[], filter: Filter): Entry[] {
  return rankMatches(entries, searchTerms(filter.query), ({ song }) =>
    (!filter.collection || song.collection === filter.collection) &&
    (!filter.category || song.category === filter.category) &&
    (!filter.favorites || song.is_favorite),
  );
}

export function countBy(entries: Entry[], pick: (song: Song) => string): Map<string, number> {
  const counts = new Map<string, number>();
  for (const { song } of entries) {
    const name = pick(song);
    if (name) counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return counts;
}

interface SongList {
  fields: string[];
  songs: unknown[][];
}

/**
 * The compact song list of the server, merged over what the page already holds: songs keep the members
 * the list does not carry (tempo, chords, style) until the editor reads the whole song again.
 */
export async function loadSongList(current: Map<number, Song>): Promise<Map<number, Song>> {
  const list = await getJson<SongList>('/song/list');
  const index = new Map(list.fields.map((name, i) => [name, i]));
  const at = (row: unknown[], name: string) => row[index.get(name) ?? -1];
  const next = new Map<number, Song>();
  for (const row of list.songs) {
    const id = Number(at(row, 'id'));
    const known = current.get(id);
    next.set(
      id,
      songFrom({
        ...(known ?? { id }),
        id,
        title: String(at(row, 'title') ?? ''),
        collection: String(at(row, 'collection') ?? ''),
        category: String(at(row, 'category') ?? ''),
        key: String(at(row, 'key') ?? ''),
        note: String(at(row, 'note') ?? ''),
        lyrics: String(at(row, 'lyrics') ?? ''),
        is_favorite: at(row, 'is_favorite') === true,
        ...(index.has('text_style') ? { text_style: at(row, 'text_style') as Record<string, unknown> } : {}),
      }),
    );
  }
  return next;
}
