// The Studio's library songs come from the compact song list ("/song/list"): every song once, with a
// validator, compressed; the page itself carries only the open order. The list is read when the page
// starts and again whenever the Library page's light poll (library/sync) sees the songs change; each
// time every song item takes its new title, texts and lyrics, cut into slides by the same splitter as
// the server's, and songs that are new join the library list. The model's items map and order stay the
// same objects, so the live composition keeps working on them.
import { songRows, type SongList, type SongListChange, type SongRow, type StudioModel, withSongList } from '../../live/studio_model';

/**
 * The song list, or null when the server did not give one. No header of its own: the request is then
 * the same one the page's preload started, and the browser answers it from there.
 */
export async function fetchSongList(): Promise<SongRow[] | null> {
  try {
    const response = await fetch('/song/list', { credentials: 'same-origin' });
    if (!response.ok) return null;
    return songRows((await response.json()) as SongList);
  } catch {
    return null;
  }
}

export type Refreshed = SongListChange;

export async function refreshSongs(model: StudioModel): Promise<Refreshed | null> {
  const rows = await fetchSongList();
  return rows ? withSongList(model, rows) : null;
}
