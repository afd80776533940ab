// Scripture in the Studio: choose a translation, type a reference (with book suggestions) or pick book
// and chapter, see the passage as slides, send it live like a song, and keep it in the order as a text
// item. An optional second translation is shown under the first on the same slide.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { bibleLabel as l } from '../bible/labels';
import { fetchPassage, type Passage } from '../bible/scripture';
import { scriptureItem, scriptureTextContent } from '../bible/scripture_slides';
import type { LibrarySectionProps } from './library_panel';

interface Translation {
  id: string;
  translation: string;
}

interface Book {
  name: string;
  abbr: string;
  chapters: { number: number; verses: number }[];
}

const REMEMBERED = 'vesperon.scripture.translation';

function useTranslations(): Translation[] {
  const [list, setList] = useState<Translation[]>([]);
  useEffect(() => {
    fetch('/bible/translations', { headers: jsonHeaders() })
      .then((response) => (response.ok ? response.json() : { bibles: [] }))
      .then((answer: { bibles?: Translation[] }) => setList(answer.bibles ?? []))
      .catch(() => setList([]));
  }, []);
  return list;
}

function useBooks(bibleId: string): Book[] {
  const [books, setBooks] = useState<Book[]>([]);
  useEffect(() => {
    if (!bibleId) return setBooks([]);
    fetch(`/bible/${encodeURIComponent(bibleId)}/books`, { headers: jsonHeaders() })
      .then((response) => (response.ok ? response.json() : { books: [] }))
      .then((answer: { books?: Book[] }) => setBooks(answer.books ?? []))
      .catch(() => setBooks([]));
  }, [bibleId]);
  return books;
}

function TranslationSelect(props: { id: string; value: string; list: Translation[]; empty?: string; onChange: (id: string) => void }) {
  return (
    <select id={props.id} value={props.value} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
      {props.empty !== undefined && <option value="">{props.empty}</option>}
      {props.list.map((entry) => (
        <option key={entry.id} value={entry.id}>
          {entry.translation}
        </option>
      ))}
    </select>
  );
}

function addToOrder(playlistId: number, passage: Passage): Promise<boolean> {
  return fetch(`/library/${playlistId}/add-text`, {
    method: 'POST',
    headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: scriptureTextContent(passage) }),
  })
    .then((response) => response.ok)
    .catch(() => false);
}

export function ScriptureSection({ context, selectedKey, onSelect, onLive }: LibrarySectionProps) {
  const translations = useTranslations();
  const [bibleId, setBibleId] = useState(() => localStorage.getItem(REMEMBERED) ?? '');
  const [secondId, setSecondId] = useState('');
  const [reference, setReference] = useState('');
  const [passage, setPassage] = useState<Passage | null>(null);
  const [second, setSecond] = useState<Passage | null>(null);
  const [message, setMessage] = useState('');
  const chosen = translations.some((entry) => entry.id === bibleId) ? bibleId : translations[0]?.id ?? '';
  const books = useBooks(chosen);
  const [bookIndex, setBookIndex] = useState(-1);
  const item = useMemo(() => (passage ? scriptureItem(passage, second) : null), [passage, second]);

  const choose = (id: string) => {
    localStorage.setItem(REMEMBERED, id);
    setBibleId(id);
  };
  const look = async (typed = reference) => {
    if (!chosen || !typed.trim()) return;
    const answer = await fetchPassage(chosen, typed);
    if ('error' in answer) {
      setMessage(answer.error);
      setPassage(null);
      return;
    }
    const other = secondId && secondId !== chosen ? await fetchPassage(secondId, answer.reference) : null;
    setMessage('');
    setSecond(other && !('error' in other) ? other : null);
    setPassage(answer);
    onSelect(scriptureItem(answer, other && !('error' in other) ? other : null));
  };
  const pickChapter = (chapter: number) => {
    const book = books[bookIndex];
    if (!book) return;
    const typed = `${book.name} ${chapter}`;
    setReference(typed);
    void look(typed);
  };

  if (translations.length === 0) {
    return (
      <>
        <h2>{l('scripture')}</h2>
        <p class="muted">{l('no_bibles')}</p>
        <a href="/bible/">{l('import_file')}</a>
      </>
    );
  }
  const book = books[bookIndex];
  return (
    <div class="scripture-section">
      <h2>{l('scripture')}</h2>
      <div class="filters">
        <TranslationSelect id="scripture-translation" value={chosen} list={translations} onChange={choose} />
        <TranslationSelect id="scripture-second" value={secondId} list={translations} empty={`${l('second_translation')}: ${l('none')}`} onChange={setSecondId} />
      </div>
      <form
        class="scripture-form"
        onSubmit={(event) => {
          event.preventDefault();
          void look();
        }}
      >
        <input
          id="scripture-reference"
          type="search"
          list="scripture-books"
          placeholder={l('reference')}
          value={reference}
          onInput={(event) => setReference((event.currentTarget as HTMLInputElement).value)}
        />
        <datalist id="scripture-books">
          {books.map((entry) => (
            <option key={entry.name} value={`${entry.name} `} label={entry.abbr} />
          ))}
        </datalist>
        <button type="submit" id="scripture-show">
          {l('show')}
        </button>
      </form>
      <div class="filters">
        <select id="scripture-book" value={String(bookIndex)} onChange={(e) => setBookIndex(Number((e.currentTarget as HTMLSelectElement).value))}>
          <option value="-1">{l('pick_book')}</option>
          {books.map((entry, index) => (
            <option key={entry.name} value={String(index)}>
              {entry.name}
            </option>
          ))}
        </select>
        <select id="scripture-chapter" value="" disabled={!book} onChange={(e) => pickChapter(Number((e.currentTarget as HTMLSelectElement).value))}>
          <option value="">{l('pick_chapter')}</option>
          {(book?.chapters ?? []).map((chapter) => (
            <option key={chapter.number} value={String(chapter.number)}>
              {chapter.number} ({chapter.verses})
            </option>
          ))}
        </select>
      </div>
      {message && (
        <p class="scripture-message" role="status">
          {message}
        </p>
      )}
      {item && passage && (
        <div class="scripture-result">
          <button type="button" class={selectedKey === item.key ? 'active' : ''} onClick={() => onSelect(item)} onDblClick={() => onLive(item)} id="scripture-preview">
            {item.title}
          </button>
          <button type="button" id="scripture-live" onClick={() => onLive(item)}>
            ▶
          </button>
          {context.current_playlist && (
            <button
              type="button"
              id="scripture-add"
              onClick={async () => setMessage((await addToOrder(context.current_playlist!.id, passage)) ? l('added_to_order') : l('failed'))}
            >
              {l('add_to_order')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
