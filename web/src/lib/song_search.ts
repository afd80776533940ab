// The one song search of the pages: texts folded the same way, every typed word required, songs
// whose title holds every word first.

const NON_ASCII = /[^\x00-\x7f]/;

/** Folds a text for searching: lower case, accents dropped. */
export function fold(text: string): string {
  // Most lyrics are plain ASCII, which decomposes to itself: a Library of thousands of songs is folded
  // on every page load, so that case skips the normalisation.
  if (!NON_ASCII.test(text)) return text.toLowerCase();
  return text.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();
}

/** The words of a query, folded. */
export function searchTerms(query: string): string[] {
  return fold(query).split(/\s+/).filter(Boolean);
}

export interface Searchable {
  /** The folded title. */
  title: string;
  /** Every folded text the search looks in, the title among them. */
  haystack: string;
}

/**
 * The entries that `keep` accepts and that hold every term, in their order, title matches first. With
 * no terms, every kept entry.
 */
export function rankMatches<T extends Searchable>(entries: Iterable<T>, terms: string[], keep: (entry: T) => boolean): T[] {
  const titleHits: T[] = [];
  const otherHits: T[] = [];
  for (const entry of entries) {
    if (!keep(entry)) continue;
    if (terms.length === 0) {
      titleHits.push(entry);
      continue;
    }
    let all = true;
    let inTitle = true;
    for (const term of terms) {
      if (!entry.haystack.includes(term)) {
        all = false;
        break;
      }
      if (inTitle && !entry.title.includes(term)) inTitle = false;
    }
    if (all) (inTitle ? titleHits : otherHits).push(entry);
  }
  return titleHits.concat(otherHits);
}
