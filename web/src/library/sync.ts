// Changes made in another page (the Studio, a second Library tab) reach this one through a light poll
// of the Library's validators: they are built from file facts only, so a poll reads no song, and the
// song list or the playlists are fetched again only when theirs changed.
import { getJson } from './api';

export interface Versions {
  songs: string;
  playlists: string;
}

export function watchLibrary(onChange: (changed: { songs: boolean; playlists: boolean }) => void, everyMs = 2000): () => void {
  let last: Versions | null = null;
  let stopped = false;
  let timer = 0;
  const check = async () => {
    if (stopped) return;
    try {
      const now = await getJson<Versions>('/library/version');
      if (last && (now.songs !== last.songs || now.playlists !== last.playlists)) {
        onChange({ songs: now.songs !== last.songs, playlists: now.playlists !== last.playlists });
      }
      last = now;
    } catch {
      // A missed poll is retried at the next tick.
    }
    if (!stopped) timer = window.setTimeout(check, document.hidden ? everyMs * 3 : everyMs);
  };
  const onFocus = () => {
    window.clearTimeout(timer);
    check();
  };
  window.addEventListener('focus', onFocus);
  check();
  return () => {
    stopped = true;
    window.clearTimeout(timer);
    window.removeEventListener('focus', onFocus);
  };
}
