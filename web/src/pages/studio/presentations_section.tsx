// The Library's slide decks in the Studio: the list (first thumbnail, title, slide count), the import
// of a PPT, PPTX or PDF file with its progress (the upload, then the pages as the server renders
// them), and adding a deck to the open worship order. A deck shows its slides in the preview and
// goes live slide by slide like a song.
import './presentations.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { readContext } from '../../lib/context';
import {
  addedDetailId,
  type DeckPayload,
  deckKey,
  type ImportState,
  importFraction,
  libraryDeckItem,
  withLibraryDecks,
  withOrderedDeck,
} from './decks';
import type { LibrarySectionProps } from './library_panel';

const LABELS: Record<string, { id: string; en: string }> = {
  presentations: { id: 'Presentasi', en: 'Presentations' },
  import: { id: 'Impor', en: 'Import' },
  title_optional: { id: 'Judul (opsional)', en: 'Title (optional)' },
  no_decks: { id: 'Belum ada presentasi. Impor file PPT, PPTX, atau PDF.', en: 'No presentations yet. Import a PPT, PPTX or PDF file.' },
  slides: { id: 'slide', en: 'slides' },
  add_to_order: { id: '+ Jadwal', en: '+ Order' },
  add_to_order_hint: { id: 'Tambahkan ke urutan ibadah', en: 'Add to the worship order' },
  uploading: { id: 'Mengunggah', en: 'Uploading' },
  saving: { id: 'Menyimpan file', en: 'Saving the file' },
  converting: { id: 'Mengonversi dengan LibreOffice', en: 'Converting with LibreOffice' },
  rendering: { id: 'Merender slide', en: 'Rendering slide' },
  finishing: { id: 'Menyelesaikan', en: 'Finishing' },
  of: { id: 'dari', en: 'of' },
  load_failed: { id: 'Daftar presentasi belum dapat dimuat.', en: 'The presentation list could not be loaded.' },
  import_failed: { id: 'Presentasi belum dapat diimpor.', en: 'The presentation could not be imported.' },
  add_failed: { id: 'Presentasi belum dapat dimasukkan ke jadwal.', en: 'The presentation could not be added to the order.' },
};

function label(key: string): string {
  const language = readContext().active_language === 'en' ? 'en' : 'id';
  return LABELS[key]?.[language] ?? key;
}

const PROGRESS_POLL_MS = 400;

function progressText(state: ImportState): string {
  if (state.phase === 'uploading') return `${label('uploading')} ${Math.round(state.done)}%`;
  if (state.phase === 'rendering' && state.total > 0) return `${label('rendering')} ${state.done} ${label('of')} ${state.total}`;
  return label(state.phase);
}

function errorOf(body: unknown, fallback: string): string {
  const error = (body as { error?: unknown } | null)?.error;
  return typeof error === 'string' && error ? error : fallback;
}

/** Sends the file with upload progress; resolves to the answer's status and JSON body. */
function sendImport(form: FormData, onUpload: (percent: number) => void, onSent: () => void): Promise<{ status: number; body: unknown }> {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/library/presentations/import');
    for (const [name, value] of Object.entries(jsonHeaders())) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onUpload((100 * event.loaded) / event.total);
    };
    request.upload.onload = onSent;
    request.onload = () => {
      let body: unknown = null;
      try {
        body = JSON.parse(request.responseText);
      } catch {
        body = null;
      }
      resolve({ status: request.status, body });
    };
    request.onerror = () => resolve({ status: 0, body: null });
    request.send(form);
  });
}

function useDeckList(props: LibrarySectionProps) {
  const [decks, setDecks] = useState<DeckPayload[]>([]);
  const [error, setError] = useState('');
  const { updateModel } = props;
  const show = (next: DeckPayload[]) => {
    setDecks(next);
    updateModel?.((model) => withLibraryDecks(model, next));
  };
  useEffect(() => {
    fetch('/library/presentations', { headers: jsonHeaders() })
      .then((response) => (response.ok ? response.json() : Promise.reject(new Error(String(response.status)))))
      .then((body: { presentations?: DeckPayload[] }) => show(Array.isArray(body.presentations) ? body.presentations : []))
      .catch(() => setError(label('load_failed')));
  }, []);
  return { decks, show, error, setError };
}

function ImportForm({ onImported, onError }: { onImported: (deck: DeckPayload) => void; onError: (message: string) => void }) {
  const [state, setState] = useState<ImportState | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const title = useRef<HTMLInputElement>(null);

  const start = async (event: Event) => {
    event.preventDefault();
    const chosen = file.current?.files?.[0];
    if (!chosen || state) return;
    onError('');
    const key = `import-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
    const form = new FormData();
    form.append('import_key', key);
    form.append('title', title.current?.value ?? '');
    form.append('presentation_file', chosen, chosen.name);
    setState({ phase: 'uploading', done: 0, total: 0 });
    let uploaded = false;
    // Once the bytes are sent, the server's own progress takes over until the answer comes.
    const poll = window.setInterval(async () => {
      if (!uploaded) return;
      try {
        const response = await fetch(`/library/presentations/import/progress?key=${encodeURIComponent(key)}`, { headers: jsonHeaders() });
        const body = (await response.json()) as { active?: boolean; phase?: ImportState['phase']; done?: number; total?: number };
        if (body.active && body.phase) setState({ phase: body.phase, done: body.done ?? 0, total: body.total ?? 0 });
      } catch {
        // the next poll tries again; the import's own answer ends the wait
      }
    }, PROGRESS_POLL_MS);
    const answer = await sendImport(
      form,
      (percent) => setState((current) => (current && current.phase === 'uploading' ? { phase: 'uploading', done: percent, total: 0 } : current)),
      () => {
        uploaded = true;
        setState({ phase: 'saving', done: 0, total: 0 });
      },
    );
    window.clearInterval(poll);
    setState(null);
    const deck = (answer.body as { presentation?: DeckPayload } | null)?.presentation;
    if (answer.status === 200 && deck?.id) {
      if (file.current) file.current.value = '';
      if (title.current) title.current.value = '';
      onImported(deck);
    } else {
      onError(errorOf(answer.body, label('import_failed')));
    }
  };

  return (
    <form class="deck-import" onSubmit={start}>
      <input type="file" accept=".ppt,.pptx,.pdf" ref={file} id="presentation-file" disabled={state !== null} />
      <div class="deck-import-row">
        <input type="text" placeholder={label('title_optional')} ref={title} id="presentation-title" disabled={state !== null} />
        <button type="submit" id="presentation-import" disabled={state !== null}>
          {label('import')}
        </button>
      </div>
      {state && (
        <div class="deck-progress" id="presentation-progress" data-phase={state.phase} role="status">
          <progress max={1} value={importFraction(state)} />
          <span>{progressText(state)}</span>
        </div>
      )}
    </form>
  );
}

export function PresentationsSection(props: LibrarySectionProps) {
  const { context, selectedKey, onSelect, onLive, updateModel } = props;
  const { decks, show, error, setError } = useDeckList(props);
  const [adding, setAdding] = useState<string | null>(null);
  const playlist = context.current_playlist ?? null;
  const itemOf = (deck: DeckPayload) => props.model.items.get(deckKey(deck.id));

  const imported = (deck: DeckPayload) => {
    const next = [deck, ...decks.filter((entry) => entry.id !== deck.id)];
    show(next);
    // The new deck's slides appear in the preview at once.
    onSelect(libraryDeckItem(deck));
  };

  const addToOrder = async (deck: DeckPayload) => {
    if (!playlist || adding) return;
    setAdding(deck.id);
    setError('');
    try {
      const response = await fetch(`/library/${playlist.id}/add-presentation`, {
        method: 'POST',
        headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
        body: JSON.stringify({ presentation_id: deck.id }),
      });
      const body = (await response.json().catch(() => null)) as { playlist?: Parameters<typeof addedDetailId>[0] } | null;
      const detailId = response.ok ? addedDetailId(body?.playlist, deck.id) : null;
      if (detailId === null) setError(errorOf(body, label('add_failed')));
      else updateModel?.((model) => withOrderedDeck(model, deck, detailId));
    } catch {
      setError(label('add_failed'));
    } finally {
      setAdding(null);
    }
  };

  return (
    <>
      <h2>
        {label('presentations')} <span class="muted">{decks.length}</span>
      </h2>
      <ImportForm onImported={imported} onError={setError} />
      {error && (
        <p class="warning-line" id="presentation-error" role="alert">
          {error}
        </p>
      )}
      {decks.length === 0 ? (
        <p class="muted">{label('no_decks')}</p>
      ) : (
        <ul class="deck-list" id="presentation-list">
          {decks.map((deck) => {
            const item = itemOf(deck);
            const thumb = deck.slides?.[0]?.thumbnail_url;
            return (
              <li key={deck.id} class={`deck-row ${selectedKey === deckKey(deck.id) ? 'active' : ''}`} data-deck={deck.id}>
                <button class="deck-pick" onClick={() => item && onSelect(item)} onDblClick={() => item && onLive(item)}>
                  {thumb ? <img class="deck-thumb" src={thumb} alt="" loading="lazy" /> : <span class="deck-thumb" />}
                  <span class="deck-text">
                    <span class="deck-title">{deck.title || 'Tanpa Judul'}</span>
                    <span class="deck-meta">
                      {deck.slide_count ?? deck.slides?.length ?? 0} {label('slides')} · {deck.format ?? ''}
                    </span>
                  </span>
                </button>
                {playlist && (
                  <button class="deck-add" title={label('add_to_order_hint')} disabled={adding !== null} onClick={() => addToOrder(deck)}>
                    {label('add_to_order')}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
