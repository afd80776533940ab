// The quick edit of one lyric block from a preview slide: the block as typed (its marker line kept)
// is corrected in place and saved through the song's slide-block route; every item of that song in the
// Studio takes the saved lyrics, cut by the same splitter as the server's, and a slide on air is sent
// to the outputs again with the corrected text.
import { useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { lyricBlocks, songSlides } from '../../lib/lyrics';
import type { StudioItem, StudioModel } from '../../live/studio_model';

const LABELS = {
  id: { title: 'Edit cepat lirik', save: 'Simpan', cancel: 'Batal', edit_song: 'Buka editor lagu' },
  en: { title: 'Quick lyric edit', save: 'Save', cancel: 'Cancel', edit_song: 'Open the song editor' },
};

export interface QuickEditTarget {
  item: StudioItem;
  slideIndex: number;
}

/** The lyric block a slide shows, or null for slides that are not a song's block. */
export function blockOf(item: StudioItem, slideIndex: number): number | null {
  if (item.songId === undefined || !item.blockIndexes) return null;
  return item.blockIndexes[slideIndex] ?? null;
}

/** Puts the saved lyrics into every item of the song; the keys of the items changed. */
export function applySavedLyrics(model: StudioModel, songId: number, lyrics: string): string[] {
  const slides = songSlides(lyrics);
  const changed: string[] = [];
  for (const item of model.items.values()) {
    if (item.songId !== songId) continue;
    item.lyrics = lyrics;
    item.slides = slides.map((slide) => ({ text: slide.text, label: slide.label }));
    item.blockIndexes = slides.map((slide) => slide.block_index);
    changed.push(item.key);
  }
  return changed;
}

export function QuickEdit({ target, language, onSaved, onClose }: { target: QuickEditTarget; language: 'id' | 'en'; onSaved: (lyrics: string) => void; onClose: () => void }) {
  const labels = LABELS[language];
  const block = blockOf(target.item, target.slideIndex) ?? 0;
  const [text, setText] = useState(() => lyricBlocks(target.item.lyrics ?? '')[block] ?? '');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const save = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      const response = await fetch(`/song/${target.item.songId}/slide-block`, {
        method: 'POST',
        headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
        body: JSON.stringify({ block_index: block, text }),
        credentials: 'same-origin',
      });
      const answer = (await response.json()) as { error?: string; song?: { lyrics?: string } };
      if (!response.ok || !answer.song) throw new Error(answer.error ?? response.statusText);
      onSaved(answer.song.lyrics ?? '');
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="quick-edit-backdrop" role="dialog" aria-modal="true">
      <form class="panel quick-edit" id="quick-edit" onSubmit={save}>
        <h2>{labels.title} · {target.item.title}</h2>
        <textarea rows={8} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} autoFocus />
        {error && <p class="warning-line" role="alert">{error}</p>}
        <div class="quick-edit-actions">
          <a href={`/song/${target.item.songId}/edit`} target="_blank" rel="noopener">{labels.edit_song}</a>
          <span class="spacer" />
          <button type="button" onClick={onClose}>{labels.cancel}</button>
          <button type="submit" class="active" disabled={busy} id="quick-edit-save">{labels.save}</button>
        </div>
      </form>
    </div>
  );
}
