// The large Library the page benchmarks load in Chromium: `files` album files of `songsPerFile`
// four-section songs each (every fifth in "Kidung Jemaat", every seventh categorised) and `playlists`
// orders of twelve songs with their snapshots.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export function lyricsFor(n) {
  let text = '';
  for (let verse = 0; verse < 4; verse++) {
    text += verse === 3 ? 'Reff\n' : `Verse ${verse + 1}\n`;
    text += `Kasih setia-Mu Tuhan tak berkesudahan ${n}\nBesar setia-Mu, besar setia-Mu, Engkau Allah yang setia\n\n`;
  }
  return text;
}

export function generateLibrary(library, { files, songsPerFile, playlists }) {
  mkdirSync(path.join(library, 'songs'), { recursive: true });
  mkdirSync(path.join(library, 'playlists'), { recursive: true });
  for (let f = 0; f < files; f++) {
    const songs = [];
    for (let i = 0; i < songsPerFile; i++) {
      const n = f * songsPerFile + i;
      songs.push({ id: 100000 + n, title: `Lagu Pujian ${n}`, collection: n % 5 === 0 ? 'Kidung Jemaat' : 'Default',
        category: n % 7 === 0 ? 'Natal' : '', key: 'G', tempo: 72 + (n % 60), note: '', lyrics: lyricsFor(n), chord: '',
        is_favorite: false, text_style: {}, created_at: '2024-03-12' });
    }
    writeFileSync(path.join(library, 'songs', `album_${String(f).padStart(2, '0')}.json`), JSON.stringify({ user_id: 1, songs }, null, 2));
  }
  for (let p = 0; p < playlists; p++) {
    const items = [];
    for (let i = 0; i < 12; i++) {
      const n = (p * 37 + i * 101) % (files * songsPerFile);
      items.push({ id: i + 1, sequence: i + 1, type: 'song', song_id: 100000 + n,
        song_snapshot: { source_id: 100000 + n, title: `Lagu Pujian ${n}`, lyrics: lyricsFor(n) } });
    }
    writeFileSync(path.join(library, 'playlists', `ibadah_${String(p).padStart(3, '0')}.json`),
      JSON.stringify({ user_id: 1, name: `Ibadah ${p}`, date: '2024-03-10T09:30:00', items }, null, 2));
  }
}

export const percentile = (values, p) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))];
