// A passage as Studio slides and as a text item of the worship order. Pure functions, unit-tested.
import type { LiveSlide } from '../../live/state';
import type { StudioItem } from '../../live/studio_model';
import type { Passage } from './scripture';

/** A verse longer than this is split into parts at the nearest readable break. */
export const READABLE_SLIDE_CHARS = 280;

/** Splits a long text at sentence, then clause, then word breaks into parts of at most `limit`. */
export function splitReadable(text: string, limit = READABLE_SLIDE_CHARS): string[] {
  const parts: string[] = [];
  let rest = text.trim();
  while (rest.length > limit) {
    const window = rest.slice(0, limit + 1);
    let cut = -1;
    for (const breaks of [/[.!?;:](?=\s)/g, /[,—–](?=\s)/g, /\s/g]) {
      for (const match of window.matchAll(breaks)) {
        const end = (match.index ?? 0) + match[0].length;
        if (end >= limit * 0.4 && end <= limit) cut = end;
      }
      if (cut > 0) break;
    }
    if (cut <= 0) cut = limit;
    parts.push(rest.slice(0, cut).trim());
    rest = rest.slice(cut).trim();
  }
  if (rest) parts.push(rest);
  return parts;
}

function verseLabel(book: string, chapter: number, number: number): string {
  return `${book} ${chapter}:${number}`;
}

/** One slide per verse (long verses in parts); a second translation's verse of the same number below. */
export function scriptureSlides(passage: Passage, second: Passage | null = null): LiveSlide[] {
  const secondText = new Map<string, string>();
  for (const verse of second?.verses ?? []) secondText.set(`${verse.chapter}:${verse.number}`, verse.text);
  const slides: LiveSlide[] = [];
  for (const verse of passage.verses) {
    const label = verseLabel(verse.book, verse.chapter, verse.number);
    const reference = second ? `${label} · ${passage.translation} / ${second.translation}` : `${label} · ${passage.translation}`;
    const parts = splitReadable(verse.text);
    const below = secondText.get(`${verse.chapter}:${verse.number}`);
    parts.forEach((part, index) => {
      const text = below && index === parts.length - 1 ? `${part}\n\n${below}` : part;
      const partLabel = parts.length > 1 ? `${label} (${index + 1}/${parts.length})` : label;
      slides.push({ text, label: partLabel, reference });
    });
  }
  return slides;
}

/** The Studio item of a passage: shown and sent live like a song, not part of the order. */
export function scriptureItem(passage: Passage, second: Passage | null = null): StudioItem {
  return {
    key: `verse:${passage.id}:${passage.reference}`,
    title: `${passage.reference} (${passage.translation})`,
    type: 'scripture',
    collection: passage.translation,
    category: '',
    slides: scriptureSlides(passage, second),
    textStyle: undefined,
    missing: false,
    orderIndex: -1,
  };
}

/**
 * The content of the text item that keeps a passage in the order: the reference and translation on the
 * first line, then each verse with its number, separated by blank lines. It carries the words
 * themselves, so the item plays on any machine, with or without that Bible.
 */
export function scriptureTextContent(passage: Passage): string {
  const verses = passage.verses.map((verse) => `${verse.number} ${verse.text}`);
  return [`${passage.reference} (${passage.translation})`, ...verses].join('\n\n');
}
