// The Bible page: the stored translations, import of a file (with upload progress) and download from
// SABDA, and a passage preview to check a translation reads as it should.
import './bible.css';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { jsonHeaders } from '../lib/api';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { AppNav } from '../lib/app_nav';
import { bibleLabel as l } from './bible/labels';
import { fetchPassage, type Passage } from './bible/scripture';

interface BibleSummary {
  id: string;
  translation: string;
  language: string;
  source: string;
  imported_at: string;
  books: number;
  chapters: number;
  verses: number;
  filename: string;
}

interface BibleContext extends BaseContext {
  bibles?: BibleSummary[];
  sabda_url?: string;
  sabda_domain?: string;
}

interface Outcome {
  ok: boolean;
  category: string;
  message: string;
  bible?: BibleSummary;
}

type Progress = { phase: 'idle' } | { phase: 'upload'; percent: number } | { phase: 'busy'; label: string };

// Posts a form as AJAX, reporting upload progress; resolves with the route's outcome.
function postForm(url: string, body: FormData, onUpload: (percent: number) => void): Promise<Outcome> {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('POST', url);
    for (const [name, value] of Object.entries(jsonHeaders())) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) onUpload(Math.round((event.loaded / event.total) * 100));
    };
    request.onload = () => {
      try {
        resolve(JSON.parse(request.responseText) as Outcome);
      } catch {
        resolve({ ok: false, category: 'danger', message: `${l('failed')} (${request.status})` });
      }
    };
    request.onerror = () => resolve({ ok: false, category: 'danger', message: l('failed') });
    request.send(body);
  });
}

function ProgressBar({ progress }: { progress: Progress }) {
  if (progress.phase === 'idle') return null;
  const percent = progress.phase === 'upload' ? progress.percent : null;
  const label = progress.phase === 'upload' ? `${l('uploading')} ${progress.percent}%` : progress.label;
  return (
    <div class="bible-progress" role="progressbar" aria-valuenow={percent ?? undefined} aria-label={label}>
      <div class={percent === null ? 'bar indeterminate' : 'bar'} style={percent === null ? undefined : { width: `${percent}%` }} />
      <span>{label}</span>
    </div>
  );
}

function BibleCard({ bible }: { bible: BibleSummary }) {
  return (
    <li class="bible-card" data-bible-id={bible.id}>
      <strong>{bible.translation}</strong>
      <span class="muted">
        {bible.language} · {bible.source}
      </span>
      <span>
        {bible.books} {l('books')} · {bible.chapters} {l('chapters')} · {bible.verses} {l('verses')}
      </span>
      {bible.imported_at && (
        <span class="muted">
          {l('imported_at')} {bible.imported_at.replace('T', ' ')}
        </span>
      )}
    </li>
  );
}

function PassageTry({ bibles }: { bibles: BibleSummary[] }) {
  const [bibleId, setBibleId] = useState(bibles[0]?.id ?? '');
  const [reference, setReference] = useState('');
  const [passage, setPassage] = useState<Passage | null>(null);
  const [error, setError] = useState('');
  if (bibles.length === 0) return null;
  // The list may have been empty when this first rendered: fall back to its first translation.
  const chosen = bibles.some((b) => b.id === bibleId) ? bibleId : bibles[0].id;
  const show = async (event: Event) => {
    event.preventDefault();
    const answer = await fetchPassage(chosen, reference);
    if ('error' in answer) {
      setError(answer.error);
      setPassage(null);
    } else {
      setError('');
      setPassage(answer);
    }
  };
  return (
    <section class="panel bible-try">
      <h2>{l('try_passage')}</h2>
      <form class="bible-row" onSubmit={show}>
        <select value={chosen} onChange={(e) => setBibleId((e.currentTarget as HTMLSelectElement).value)}>
          {bibles.map((b) => (
            <option key={b.id} value={b.id}>
              {b.translation}
            </option>
          ))}
        </select>
        <input
          name="ref"
          placeholder={l('reference')}
          value={reference}
          onInput={(e) => setReference((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit">{l('show')}</button>
      </form>
      {error && <p class="bible-error">{error}</p>}
      {passage && (
        <div class="bible-passage">
          <h3>{passage.reference}</h3>
          {passage.verses.map((v) => (
            <p key={`${v.chapter}:${v.number}`}>
              <sup>{v.number}</sup> {v.text}
            </p>
          ))}
        </div>
      )}
    </section>
  );
}

function BiblePage({ context }: { context: BibleContext }) {
  const [bibles, setBibles] = useState<BibleSummary[]>(context.bibles ?? []);
  const [notice, setNotice] = useState<Outcome | null>(null);
  const [importProgress, setImportProgress] = useState<Progress>({ phase: 'idle' });
  const [downloadProgress, setDownloadProgress] = useState<Progress>({ phase: 'idle' });

  const refresh = async () => {
    const response = await fetch('/bible/translations', { headers: jsonHeaders() });
    if (response.ok) {
      const answer = (await response.json()) as { bibles: BibleSummary[] };
      const byId = new Map(bibles.map((b) => [b.id, b]));
      setBibles(answer.bibles.map((b) => ({ ...(byId.get(b.id) ?? ({} as BibleSummary)), ...b })));
    }
  };
  const finish = (outcome: Outcome) => {
    setNotice(outcome);
    if (outcome.bible) setBibles((list) => [outcome.bible!, ...list.filter((b) => b.id !== outcome.bible!.id)]);
    else void refresh();
  };
  const importFile = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    setImportProgress({ phase: 'upload', percent: 0 });
    const outcome = await postForm('/bible/import', new FormData(form), (percent) =>
      setImportProgress(percent >= 100 ? { phase: 'busy', label: l('importing') } : { phase: 'upload', percent }),
    );
    setImportProgress({ phase: 'idle' });
    if (outcome.ok) form.reset();
    finish(outcome);
  };
  const download = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    setDownloadProgress({ phase: 'busy', label: l('downloading') });
    const outcome = await postForm('/bible/download-sabda', new FormData(form), () => undefined);
    setDownloadProgress({ phase: 'idle' });
    finish(outcome);
  };

  return (
    <div class="bible-shell">
      <AppNav current="bible" />
      {notice && (
        <div class={`notice notice-${notice.category} bible-notice`} role="status">
          {notice.message}
        </div>
      )}
      <main class="bible-main">
        <section class="panel">
          <h2>{l('translations')}</h2>
          {bibles.length === 0 ? (
            <p class="muted">{l('no_bibles')}</p>
          ) : (
            <ul class="bible-list">
              {bibles.map((b) => (
                <BibleCard key={b.id} bible={b} />
              ))}
            </ul>
          )}
        </section>
        <section class="panel">
          <h2>{l('import_file')}</h2>
          <p class="muted">{l('import_hint')}</p>
          <form class="bible-row" onSubmit={importFile}>
            <input type="file" name="bible_file" accept=".json,.xml,.osis,.zip" aria-label={l('choose_file')} required />
            <button type="submit" class="active" disabled={importProgress.phase !== 'idle'}>
              {l('import')}
            </button>
          </form>
          <ProgressBar progress={importProgress} />
        </section>
        <section class="panel">
          <h2>{l('download_sabda')}</h2>
          <p class="muted">
            {l('sabda_hint')}{' '}
            {context.sabda_url && (
              <a href={context.sabda_url} target="_blank" rel="noopener noreferrer">
                {l('sabda_site')}
              </a>
            )}
          </p>
          <form class="bible-row" onSubmit={download}>
            <input type="url" name="sabda_url" placeholder={`https://…${context.sabda_domain ?? ''}/…`} required />
            <button type="submit" class="active" disabled={downloadProgress.phase !== 'idle'}>
              {l('download')}
            </button>
          </form>
          <ProgressBar progress={downloadProgress} />
        </section>
        <PassageTry bibles={bibles} />
      </main>
    </div>
  );
}

const context = boot<BibleContext>();
render(<BiblePage context={context} />, appRoot());
