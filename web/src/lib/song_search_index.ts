// The song search of a large library, fast enough for every keystroke: the same matches in the same
// order as `rankMatches`, found without comparing 20,000 songs one by one.
//
// - The folded texts of a block of songs are joined into one string (a line break between songs, which
//   no search word can hold), so one `indexOf` over the block skips every song before the next
//   occurrence, and a song's title is the start of its text.
// - A query's result is kept (the last few): a query that only adds to the words of a kept one (the
//   next keystroke, another word) compares just the songs of that result, and a kept query comes back
//   at once (backspace). Where a word goes on from the one compared last, each song is looked at from
//   where that one stood.
// - Blocks are joined ahead in slices (`buildAhead`); a song of a block not joined yet is compared on
//   its own texts, so every song is searchable from the first moment.
// The loops run over typed arrays and objects of one shape each, so the engine keeps them compiled.
import { type Searchable } from './song_search';

/** Songs per joined block: a block is joined in well under a millisecond. */
const BLOCK_SHIFT = 9;
/** How many query results are kept for the next keystrokes. */
const KEPT_RESULTS = 24;

class Block {
  constructor(
    /** The folded texts of the block's songs, one line break between two songs. */
    readonly text: string,
    /** Where each song's text starts in `text`; one more at the end (the length + 1). */
    readonly starts: Int32Array,
    /** Where each song's title ends in `text`, or -1 when its text does not start with its title. */
    readonly titleEnds: Int32Array,
  ) {}
}

/** The songs holding every word of `terms`, in library order, and which of them hold them all in the title. */
class Result<T> {
  /** The ranked entries, made when first asked for without a filter; shared, never changed. */
  ranked: T[] | null = null;
  constructor(
    readonly terms: string[],
    readonly songs: Int32Array,
    readonly inTitle: Uint8Array,
    readonly titleHits: number,
    /** The word compared last, and where it first occurs in each song's block text (-1: not known). */
    readonly lastTerm: string,
    readonly at: Int32Array,
  ) {}

  withTerms(terms: string[]): Result<T> {
    return new Result<T>(terms, this.songs, this.inTitle, this.titleHits, this.lastTerm, this.at);
  }
}

export class SongSearchIndex<T extends Searchable> {
  readonly #entries: readonly T[];
  readonly #shift: number;
  readonly #blocks: Block[] = [];
  /** Kept results by their words, the most recently used last. */
  readonly #kept = new Map<string, Result<T>>();
  readonly #everySong: Result<T>;
  #warm = false;

  /** `blockShift` only for tests: blocks of 2^blockShift songs. */
  constructor(entries: readonly T[], blockShift = BLOCK_SHIFT) {
    this.#entries = entries;
    this.#shift = blockShift;
    const every = new Int32Array(entries.length);
    for (let i = 0; i < every.length; i++) every[i] = i;
    // With no words every song is a title hit, as `rankMatches` has it.
    this.#everySong = new Result<T>([], every, new Uint8Array(entries.length).fill(1), entries.length, '', new Int32Array(entries.length).fill(-1));
  }

  /** True when every block is joined. */
  get complete(): boolean {
    return this.#blocks.length << this.#shift >= this.#entries.length;
  }

  /**
   * Joins the next blocks for at most `budgetMs`, then (in a slice of its own) runs the search loops
   * once over every song; true when all is done. Without that run the operator's first keystrokes
   * would be the ones the script engine interprets and compiles the loops on, at several times the cost.
   */
  buildAhead(budgetMs = 8): boolean {
    if (this.#warm) return true;
    if (this.complete) {
      this.#warmUp();
      return true;
    }
    const until = performance.now() + budgetMs;
    while (!this.complete) {
      this.#blocks.push(this.#join(this.#blocks.length));
      if (performance.now() >= until) break;
    }
    return false;
  }

  #warmUp() {
    this.#warm = true;
    const first = this.#entries[0]?.title ?? '';
    if (first.length < 2) return;
    // A word, the word going on, and the ranking: each branch the keystrokes take. Nothing is kept.
    const one = this.#narrow(this.#everySong, first.slice(0, 1));
    this.#ranked(this.#narrow(one, first.slice(0, 2)));
  }

  /**
   * Exactly `rankMatches(entries, terms, keep)`. Without `keep` the answer is kept with the result and
   * given again for the same words: it must not be changed.
   */
  search(terms: string[], keep?: (entry: T) => boolean): T[] {
    const result = this.#result(terms);
    if (keep) return this.#filtered(result, keep);
    result.ranked ??= this.#ranked(result);
    return result.ranked;
  }

  /** Title hits first, each group in library order, written straight into place. */
  #ranked(result: Result<T>): T[] {
    const { songs, inTitle } = result;
    const entries = this.#entries;
    const ranked = new Array<T>(songs.length);
    let title = 0;
    let other = result.titleHits;
    for (let k = 0; k < songs.length; k++) ranked[inTitle[k] === 1 ? title++ : other++] = entries[songs[k]];
    return ranked;
  }

  #filtered(result: Result<T>, keep: (entry: T) => boolean): T[] {
    const { songs, inTitle } = result;
    const titleHits: T[] = [];
    const otherHits: T[] = [];
    for (let k = 0; k < songs.length; k++) {
      const entry = this.#entries[songs[k]];
      if (keep(entry)) (inTitle[k] === 1 ? titleHits : otherHits).push(entry);
    }
    return titleHits.concat(otherHits);
  }

  #result(terms: string[]): Result<T> {
    const key = terms.join(' ');
    const kept = this.#kept.get(key);
    if (kept) {
      this.#kept.delete(key);
      this.#kept.set(key, kept);
      return kept;
    }
    const base = this.#narrowestBase(terms);
    const known = new Set(base.terms);
    // The longest word first: it usually leaves the fewest songs for the others.
    const added = [...new Set(terms.filter((term) => !known.has(term)))].sort((a, b) => b.length - a.length);
    let result = base;
    for (const term of added) result = this.#narrow(result, term);
    result = result.withTerms(terms);
    this.#kept.set(key, result);
    if (this.#kept.size > KEPT_RESULTS) this.#kept.delete(this.#kept.keys().next().value!);
    return result;
  }

  /**
   * The kept result with the fewest songs whose every word lies inside a word of `terms`: each song
   * matching `terms` is in it, since it holds each of those words. Of equal ones the latest, whose
   * last word the new one most likely goes on from.
   */
  #narrowestBase(terms: string[]): Result<T> {
    let best = this.#everySong;
    for (const result of this.#kept.values()) {
      if (result.terms.length === 0 || result.songs.length > best.songs.length) continue;
      if (result.terms.every((word) => terms.some((term) => term.includes(word)))) best = result;
    }
    return best;
  }

  /** The songs of `from` that hold `term`; in title only if they held the earlier words there too. */
  #narrow(from: Result<T>, term: string): Result<T> {
    const { songs: candidates, inTitle: wasInTitle } = from;
    const count = candidates.length;
    const songs = new Int32Array(count);
    const inTitle = new Uint8Array(count);
    const at = new Int32Array(count);
    // A word that goes on from the word compared last first occurs no earlier than that one did.
    const after = term.startsWith(from.lastTerm) ? from.at : null;
    const known = from.lastTerm.length;
    const blocks = this.#blocks;
    const shift = this.#shift;
    const mask = (1 << shift) - 1;
    let found = 0;
    let titleHits = 0;
    let blockIndex = -1;
    let text = '';
    let starts: Int32Array = new Int32Array(0);
    let titleEnds: Int32Array = starts;
    // The first occurrence of `term` in the block's text at or after the current song's start (or
    // past the end): songs before it do not hold the term, and need no search.
    let next = -1;
    for (let k = 0; k < count; k++) {
      const song = candidates[k];
      let title = wasInTitle[k] === 1;
      let position = -1;
      if (song >> shift < blocks.length) {
        if (song >> shift !== blockIndex) {
          blockIndex = song >> shift;
          ({ text, starts, titleEnds } = blocks[blockIndex]);
          next = -1;
        }
        const local = song & mask;
        let start = starts[local];
        if (after !== null && after[k] >= 0) {
          start = after[k];
          // Mostly the word still stands where its start did: a few characters compared, no search.
          if (next < start && continuesAt(text, start, term, known)) next = start;
        }
        if (next < start) {
          next = text.indexOf(term, start);
          if (next < 0) next = text.length + 1;
        }
        if (next >= starts[local + 1] - 1) continue;
        position = next;
        if (title) title = titleEnds[local] >= 0 ? next < titleEnds[local] : this.#entries[song].title.includes(term);
      } else {
        const entry = this.#entries[song];
        if (!entry.haystack.includes(term)) continue;
        if (title) title = entry.title.includes(term);
      }
      songs[found] = song;
      inTitle[found] = title ? 1 : 0;
      if (title) titleHits++;
      at[found] = position;
      found++;
    }
    return new Result<T>([], songs.slice(0, found), inTitle.slice(0, found), titleHits, term, at.slice(0, found));
  }

  #join(index: number): Block {
    const first = index << this.#shift;
    const entries = this.#entries.slice(first, first + (1 << this.#shift));
    const starts = new Int32Array(entries.length + 1);
    const titleEnds = new Int32Array(entries.length);
    const texts: string[] = [];
    let at = 0;
    entries.forEach((entry, i) => {
      const haystack = entry.haystack;
      const title = entry.title;
      starts[i] = at;
      // Texts are made as title, line break, the rest; anything else keeps its own title compare.
      titleEnds[i] = haystack === title || haystack.startsWith(`${title}\n`) ? at + title.length : -1;
      texts.push(haystack);
      at += haystack.length + 1;
    });
    starts[entries.length] = at;
    return new Block(texts.join('\n'), starts, titleEnds);
  }
}

/** Whether `text` holds `term` at `at`, its first `known` characters being known to be there. */
function continuesAt(text: string, at: number, term: string, known: number): boolean {
  for (let i = known; i < term.length; i++) if (text.charCodeAt(at + i) !== term.charCodeAt(i)) return false;
  return true;
}

const indexes = new WeakMap<readonly Searchable[], SongSearchIndex<Searchable>>();

/** The one index of a list of entries (a new list, a new index). */
export function songSearchIndex<T extends Searchable>(entries: readonly T[]): SongSearchIndex<T> {
  let index = indexes.get(entries);
  if (!index) {
    index = new SongSearchIndex<Searchable>(entries);
    indexes.set(entries, index);
  }
  return index as SongSearchIndex<T>;
}
