// The song search index answers every query exactly as the one search rule does (`rankMatches`: every
// word, folded, title hits first, library order), whichever kept result it starts from: typing on,
// backspace, a word changed in the middle, accents and case, the empty query, a filter, and songs of
// blocks not joined yet.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fold, rankMatches, type Searchable, searchTerms } from '../src/lib/song_search';
import { SongSearchIndex } from '../src/lib/song_search_index';
import { buildStudioModel, filterSongs, prepareSearch } from '../src/live/studio_model';

interface Song extends Searchable {
  name: string;
  collection: string;
}

const song = (name: string, collection: string, lyrics: string, note = ''): Song => ({
  name,
  collection,
  title: fold(name),
  haystack: fold([name, collection, note, lyrics].join('\n')),
});

const SONGS: Song[] = [
  song('Kasih Setia', 'KJ', 'Kasih setiaMu tak berkesudahan'),
  song('Kasihan', 'NKB', 'Tuhan kasihanilah'),
  song('Setia Kasih', 'KJ', 'Besar setiaMu'),
  song('Péndék', 'PKJ', 'Lagu singkat sebelum doa'),
  song('Doa Malam', 'KJ', 'Kasih Tuhan menjaga', 'pelan'),
  song('ANUGERAH', 'NKB', 'Anugerah ajaib, kasih setia'),
  song('Sétia Selamanya', 'PKJ', 'Kasih-Mu setia'),
  song('Tanpa Judul', 'Default', ''),
  song('Kasih 19', 'KJ', 'Kasih 1999'),
  song('Lagu 1', 'Default', 'kasih 19 dan 91'),
  // A text that does not start with its title keeps its own title compare.
  { name: 'Doa Pagi', collection: 'KJ', title: 'doa pagi', haystack: 'pengantar\ndoa pagi\nkasih setia' },
];

const names = (found: Song[]) => found.map((entry) => entry.name);

describe('the song search index', () => {
  const sequences: { why: string; queries: string[]; keep?: (entry: Song) => boolean }[] = [
    { why: 'a growing query', queries: ['k', 'ka', 'kas', 'kasih', 'kasih ', 'kasih s', 'kasih se', 'kasih setia'] },
    { why: 'backspace to shorter queries, some kept and some not', queries: ['kasih setia', 'kasih seti', 'kasih s', 'kasih', 'kas', 'k', ''] },
    { why: 'a word changed in the middle', queries: ['kasih setia', 'kasi setia', 'kasir setia', 'kasih setia', 'tuhan setia'] },
    { why: 'accents and case, typed and in the songs', queries: ['PÉNDÉK', 'pendek', 'Péndék', 'setia', 'SÉTIA sela', 'sétia'] },
    { why: 'the empty query between others', queries: ['', 'doa', '', '  ', 'doa pagi', ''] },
    { why: 'digits that grow inside a word and words in another order', queries: ['1', '19', '199', '1999', 'kasih 19', '19 kasih', '19 19', '9'] },
    { why: 'a word matching nothing, then more typed after it', queries: ['zz', 'zzz', 'zzz kasih', 'kasih'] },
    { why: 'a filter applied over kept results', queries: ['kasih', 'kasih s', 'kasih', ''], keep: (entry) => entry.collection === 'KJ' },
  ];
  // Blocks of two songs, so that songs of one query lie in several blocks; built not at all, partly and fully.
  for (const blocks of ['none', 'some', 'all'] as const) {
    for (const c of sequences) {
      test(`${c.why}, blocks joined: ${blocks}`, () => {
        const index = new SongSearchIndex(SONGS, 1);
        if (blocks === 'all') while (!index.buildAhead(1000));
        if (blocks === 'some') {
          // Each slice joins at least one block; the first slices leave the last blocks unjoined.
          index.buildAhead(0);
          index.buildAhead(0);
        }
        for (const query of c.queries) {
          const terms = searchTerms(query);
          const expected = rankMatches(SONGS, terms, c.keep ?? (() => true));
          assert.deepEqual(names(index.search(terms, c.keep)), names(expected), `query "${query}"`);
          // Asked again, the kept result gives the same answer.
          assert.deepEqual(names(index.search(terms, c.keep)), names(expected), `query "${query}" again`);
        }
      });
    }
  }

  test('title hits first, each group in library order', () => {
    const index = new SongSearchIndex(SONGS, 1);
    while (!index.buildAhead(1000));
    assert.deepEqual(names(index.search(searchTerms('kasih setia'))), ['Kasih Setia', 'Setia Kasih', 'ANUGERAH', 'Sétia Selamanya', 'Doa Pagi']);
    assert.deepEqual(names(index.search(searchTerms('19'))), ['Kasih 19', 'Lagu 1']);
    assert.deepEqual(names(index.search(searchTerms('doa'))), ['Doa Malam', 'Doa Pagi', 'Péndék']);
    assert.deepEqual(names(index.search(searchTerms('pengantar'))), ['Doa Pagi']);
    assert.equal(index.search([]).length, SONGS.length);
  });
});

describe('the Studio search over a large library', () => {
  // 1,300 songs: three blocks of the index, every song searchable before, while and after they are joined.
  const payloads = Array.from({ length: 1300 }, (_, n) => ({
    id: 1000 + n,
    title: `Lagu ${n % 3 === 0 ? 'Pujian' : 'Sukacita'} ${n}`,
    collection: n % 5 === 0 ? 'Kidung Jemaat' : 'Default',
    category: n % 7 === 0 ? 'Natal' : '',
    note: n % 11 === 0 ? 'Pelan' : '',
    lyrics: `Verse 1\nKasih setia-Mu Tuhan ${n}\nÉngkau ${n % 13 === 0 ? 'Allah' : 'Raja'}`,
    slides: [],
  }));
  const typed = ['p', 'pu', 'puj', 'pujian', 'pujian 1', 'pujian 12', 'pujian 1', 'pujian', 'engkau 12', 'engkau allah', 'ALLAH', 'natal', ''];

  test('every query answers as the search rule, in whichever state the index is', () => {
    const model = buildStudioModel(payloads);
    const reference = (query: string, collection = '') =>
      rankMatches(model.songs, searchTerms(query), (entry) => !collection || entry.item.collection === collection).map((entry) => entry.item.key);
    const check = (state: string) => {
      for (const query of typed) {
        assert.deepEqual(filterSongs(model, query).map((entry) => entry.item.key), reference(query), `${state}: "${query}"`);
        assert.deepEqual(filterSongs(model, query, 'Kidung Jemaat').map((entry) => entry.item.key), reference(query, 'Kidung Jemaat'), `${state}: "${query}" in a collection`);
      }
    };
    check('nothing joined');
    prepareSearch(model.songs, 0);
    check('one block joined');
    while (!prepareSearch(model.songs, 1000));
    check('all joined');
    assert.equal(filterSongs(model, 'pujian 1299').length, 1);
    assert.equal(filterSongs(model, '').length, 1300);
  });
});
