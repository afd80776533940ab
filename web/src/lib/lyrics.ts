// Lyrics to slides in the browser, by the same rules as the server's splitter, so the editor's preview
// shows exactly the slides that go live: one slide per blank-line-separated block, labelled by the
// section marker in force above it. White space is the Unicode White_Space set plus U+001C–U+001F,
// as on the server; inside the marker pattern, white space and digits are Unicode's.

export interface Slide {
  text: string;
  label: string;
  block_index: number | null;
}

const WS = '\\t-\\r \\u001c-\\u001f\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const LEADING = new RegExp(`^[${WS}]+`, 'u');
const TRAILING = new RegExp(`[${WS}]+$`, 'u');
const SEPARATOR = new RegExp(`\\n[${WS}]*\\n`, 'gu');
const SPACE_RUN = new RegExp(`[${WS}]+`, 'gu');

// The marker pattern with \s as PCRE's Unicode space (Z categories and the five controls) and \d as
// any decimal digit.
const S = '[\\t-\\r\\p{Z}]';
const D = '\\p{Nd}';
const SECTION = new RegExp(
  `^${S}*((?:verse|v|bait|ayat)${S}*${D}*|(?:chorus|reff?|refrein|refrain|koor|hook)${S}*${D}*|` +
    `(?:pre[\\t-\\r\\p{Z}-]?(?:chorus|reff)|post[\\t-\\r\\p{Z}-]?chorus|bridge|interlude|instrumental|solo|intro|outro|ending|tag|coda|vamp))` +
    `${S}*[:.\\-\\)]?${S}*$`,
  'iu',
);

const REPLACEMENTS: Record<string, string> = {
  v: 'Verse',
  bait: 'Verse',
  ayat: 'Verse',
  reff: 'Reff',
  ref: 'Reff',
  refrain: 'Chorus',
  refrein: 'Reff',
  koor: 'Chorus',
  hook: 'Chorus',
  solo: 'Instrumental',
};

export const PLACEHOLDER_SLIDE_TEXT = 'Lirik belum tersedia.';

export function strip(text: string): string {
  return text.replace(LEADING, '').replace(TRAILING, '');
}

function titleCaseWord(word: string): string {
  return word.replace(/\p{Alphabetic}+/gu, (run) => {
    const chars = Array.from(run);
    return chars[0].toUpperCase() + chars.slice(1).join('').toLowerCase();
  });
}

/** "VERSE 1" → "Verse 1", "v" → "Verse", "pre-chorus" → "Pre-Chorus"; the later words stay as written. */
export function normalizeSectionLabel(label: string | null | undefined): string {
  const words = strip(label ?? '').split(SPACE_RUN).filter((word) => word !== '');
  if (words.length === 0) return '';
  const first = words[0];
  words[0] = REPLACEMENTS[first.toLowerCase()] ?? titleCaseWord(first);
  return words.join(' ');
}

/** The raw label of a marker candidate, or null when the line is lyrics. */
export function matchSectionMarker(candidate: string): string | null {
  const match = SECTION.exec(candidate);
  return match ? match[1] : null;
}

function markerCandidate(line: string): string {
  if (line.length >= 2 && ((line.startsWith('[') && line.endsWith(']')) || (line.startsWith('(') && line.endsWith(')')))) {
    return strip(line.slice(1, -1));
  }
  return line;
}

function unified(lyrics: string): string {
  return strip(lyrics.replace(/\r\n/g, '\n').replace(/\r/g, '\n'));
}

/** The blocks of the lyrics, numbered as the slides' block_index numbers them. */
export function lyricBlocks(lyrics: string | null | undefined): string[] {
  const text = unified(lyrics ?? '');
  if (text === '') return [];
  const blocks: string[] = [];
  let start = 0;
  SEPARATOR.lastIndex = 0;
  for (let match = SEPARATOR.exec(text); match; match = SEPARATOR.exec(text)) {
    // The separator runs to the last line feed of its white space, as "\n\s*\n+" does.
    const run = match[0];
    const end = match.index + run.lastIndexOf('\n') + 1;
    blocks.push(text.slice(start, match.index));
    start = end;
    SEPARATOR.lastIndex = end;
  }
  blocks.push(text.slice(start));
  return blocks;
}

/** Cuts lyrics into slides; no slides for lyrics without visible text. */
export function splitLyrics(lyrics: string | null | undefined): Slide[] {
  const slides: Slide[] = [];
  let current = '';
  lyricBlocks(lyrics).forEach((block, index) => {
    const lines: string[] = [];
    let hasMarker = false;
    for (const raw of block.split('\n')) {
      const line = strip(raw);
      if (line === '') continue;
      const label = matchSectionMarker(markerCandidate(line));
      if (label !== null) {
        current = normalizeSectionLabel(label);
        hasMarker = true;
        continue;
      }
      lines.push(line);
    }
    if (lines.length > 0) slides.push({ text: lines.join('\n'), label: current, block_index: index });
    else if (hasMarker && index === 0) slides.push({ text: '', label: current, block_index: 0 });
  });
  return slides;
}

/** The slides a song shows: its own, or the placeholder slide when it has none. */
export function songSlides(lyrics: string | null | undefined): Slide[] {
  const slides = splitLyrics(lyrics);
  return slides.length > 0 ? slides : [{ text: PLACEHOLDER_SLIDE_TEXT, label: '', block_index: null }];
}

/** True when some line of the lyrics is a section marker. */
export function hasSectionMarkers(lyrics: string): boolean {
  return unified(lyrics)
    .split('\n')
    .some((raw) => {
      const line = strip(raw);
      return line !== '' && matchSectionMarker(markerCandidate(line)) !== null;
    });
}
