// Section labels suggested for lyrics typed without markers. With a ready section model (counted from
// the Library's own labelled songs) each block is scored by its hashed word and letter features and the
// labels are chosen along the likeliest section order; a label is proposed only when the model is sure
// enough (its confidence and margin). Before the Library has enough labelled songs, a block that
// repeats is proposed as the chorus and the others as numbered verses.
import { hasSectionMarkers, lyricBlocks, strip } from '../lib/lyrics';

export interface SectionModel {
  ready?: boolean;
  buckets?: number;
  labels?: string[];
  minimum_confidence?: number;
  minimum_margin?: number;
  log_prior?: Record<string, number>;
  log_probability?: Record<string, number[]>;
  log_start_probability?: Record<string, number>;
  log_transition_probability?: Record<string, Record<string, number>>;
}

export interface Suggestion {
  blockIndex: number;
  label: string;
  preview: string;
}

const DISPLAY: Record<string, string> = {
  verse: 'Verse',
  chorus: 'Chorus',
  prechorus: 'Pre-Chorus',
  bridge: 'Bridge',
  tag: 'Tag',
  outro: 'Outro',
};

export function normaliseForFeatures(text: string): string {
  return text
    .toLowerCase()
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(/[^a-z0-9\s]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

/** Bucket → count of the features of a text. */
export function featureBuckets(text: string, buckets = 512): Map<number, number> {
  const normal = normaliseForFeatures(text);
  const features: string[] = [];
  const words = normal === '' ? [] : normal.split(' ');
  for (const word of words) features.push(`w:${word}`);
  for (let i = 0; i + 1 < words.length; i++) features.push(`b:${words[i]}_${words[i + 1]}`);
  const compact = normal.replace(/ /g, '_');
  for (const size of [3, 4]) for (let i = 0; i + size <= compact.length; i++) features.push(`c:${compact.slice(i, i + size)}`);
  const counts = new Map<number, number>();
  for (const feature of features) {
    const bucket = fnv1a(feature) % buckets;
    counts.set(bucket, (counts.get(bucket) ?? 0) + 1);
  }
  return counts;
}

function byModel(model: SectionModel, blocks: string[]): (string | null)[] {
  const labels = model.labels ?? [];
  const emission = blocks.map((block) => {
    const counts = featureBuckets(block, model.buckets ?? 512);
    return labels.map((label) => {
      let score = model.log_prior?.[label] ?? 0;
      const table = model.log_probability?.[label] ?? [];
      for (const [bucket, count] of counts) score += count * (table[bucket] ?? -20);
      return score;
    });
  });
  // The likeliest label order (Viterbi) over start and transition probabilities.
  const n = labels.length;
  let best = labels.map((label, j) => (model.log_start_probability?.[label] ?? -5) + emission[0][j]);
  const back: number[][] = [];
  for (let i = 1; i < blocks.length; i++) {
    const next: number[] = [];
    const from: number[] = [];
    for (let j = 0; j < n; j++) {
      let top = -Infinity;
      let arg = 0;
      for (let k = 0; k < n; k++) {
        const value = best[k] + (model.log_transition_probability?.[labels[k]]?.[labels[j]] ?? -5);
        if (value > top) {
          top = value;
          arg = k;
        }
      }
      next.push(top + emission[i][j]);
      from.push(arg);
    }
    back.push(from);
    best = next;
  }
  const path: number[] = new Array(blocks.length).fill(0);
  path[blocks.length - 1] = best.indexOf(Math.max(...best));
  for (let i = blocks.length - 1; i > 0; i--) path[i - 1] = back[i - 1][path[i]];
  // Sure enough: the chosen label's share of the block's own scores, and its lead over the next.
  return path.map((choice, i) => {
    const scores = emission[i];
    const top = Math.max(...scores);
    const shares = scores.map((score) => Math.exp(score - top));
    const sum = shares.reduce((a, b) => a + b, 0);
    const ranked = shares.map((share) => share / sum).sort((a, b) => b - a);
    const confidence = shares[choice] / sum;
    const margin = confidence - (ranked[1] ?? 0);
    return confidence >= (model.minimum_confidence ?? 0.82) && margin >= (model.minimum_margin ?? 0.22) ? labels[choice] : null;
  });
}

function byRepetition(blocks: string[]): string[] {
  const keys = blocks.map((block) => normaliseForFeatures(block));
  const seen = new Map<string, number>();
  for (const key of keys) seen.set(key, (seen.get(key) ?? 0) + 1);
  return keys.map((key) => ((seen.get(key) ?? 0) > 1 ? 'chorus' : 'verse'));
}

/** Labels for the blocks of lyrics that carry no marker at all; [] when they do or are empty. */
export function suggestLabels(lyrics: string, model: SectionModel | null | undefined): Suggestion[] {
  if (strip(lyrics) === '' || hasSectionMarkers(lyrics)) return [];
  const blocks = lyricBlocks(lyrics);
  const kinds: (string | null)[] = model?.ready && (model.labels?.length ?? 0) > 0 ? byModel(model, blocks) : byRepetition(blocks);
  const suggestions: Suggestion[] = [];
  let verse = 0;
  let previous: string | null = null;
  kinds.forEach((kind, blockIndex) => {
    if (!kind) return;
    const repeated = kind === previous && kind !== 'verse';
    previous = kind;
    if (repeated) return;
    const label = kind === 'verse' ? `Verse ${++verse}` : DISPLAY[kind] ?? kind;
    suggestions.push({ blockIndex, label, preview: strip(blocks[blockIndex]).split('\n')[0] ?? '' });
  });
  return suggestions;
}

/** The lyrics with each accepted label written as a marker line above its block. */
export function applySuggestions(lyrics: string, accepted: Suggestion[]): string {
  const blocks = lyricBlocks(lyrics);
  for (const suggestion of accepted) {
    if (suggestion.blockIndex < blocks.length) blocks[suggestion.blockIndex] = `${suggestion.label}\n${blocks[suggestion.blockIndex]}`;
  }
  return blocks.join('\n\n');
}
