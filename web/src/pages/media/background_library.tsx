// The background library panel of the media page: searches the online collection for images or videos,
// shows the results as a grid that loads the next page as it scrolls into view, previews videos on
// hover, and imports one file with a click. An unreachable service only affects this panel.
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { readContext } from '../../lib/context';

export interface LibraryResult {
  title: string;
  thumbnail_url: string;
  preview_url: string;
  image_url: string;
  source_url: string;
  artist: string;
  license: string;
  license_url: string;
  width: number;
  height: number;
  media_type: 'images' | 'videos';
}
export interface Attribution {
  artist: string;
  license: string;
  license_url: string;
  source_url: string;
}
interface SearchAnswer {
  ok: boolean;
  message?: string;
  results?: LibraryResult[];
  continuation?: { gsroffset: string } | null;
}
interface ImportAnswer {
  ok: boolean;
  message?: string;
  filename?: string;
  item?: Record<string, unknown> & { name: string };
}

const LABELS: Record<string, { id: string; en: string }> = {
  title: { id: 'Pustaka latar online', en: 'Online background library' },
  hint: { id: 'Cari gambar dan video bebas dari Wikimedia Commons.', en: 'Search free images and videos on Wikimedia Commons.' },
  placeholder: { id: 'Kata kunci, mis. matahari terbit', en: 'Search words, e.g. sunrise' },
  search: { id: 'Cari', en: 'Search' },
  images: { id: 'Gambar', en: 'Images' },
  videos: { id: 'Video', en: 'Videos' },
  searching: { id: 'Mencari…', en: 'Searching…' },
  more: { id: 'Memuat lagi…', en: 'Loading more…' },
  none: { id: 'Tidak ada hasil.', en: 'No results.' },
  import: { id: 'Impor', en: 'Import' },
  importing: { id: 'Mengimpor…', en: 'Importing…' },
  imported: { id: 'Diimpor', en: 'Imported' },
  unreachable: { id: 'Koleksi online tidak dapat dihubungi.', en: 'Koleksi online tidak dapat dihubungi.' },
  failed: { id: 'Gambar tidak dapat diunduh.', en: 'Gambar tidak dapat diunduh.' },
};
let language: 'id' | 'en' | null = null;
function l(key: string): string {
  if (!language) language = readContext().active_language === 'en' ? 'en' : 'id';
  return LABELS[key]?.[language] ?? key;
}

async function searchPage(q: string, video: boolean, offset: string): Promise<SearchAnswer> {
  const params = new URLSearchParams({ q });
  if (video) params.set('type', 'video');
  if (offset) params.set('gsroffset', offset);
  try {
    const response = await fetch(`/media/background-library/search?${params.toString()}`, { headers: jsonHeaders() });
    return (await response.json()) as SearchAnswer;
  } catch {
    return { ok: false, message: l('unreachable') };
  }
}

async function importResult(result: LibraryResult): Promise<ImportAnswer> {
  try {
    const response = await fetch('/media/background-library/import', {
      method: 'POST',
      headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
      body: JSON.stringify({
        media_type: result.media_type,
        image_url: result.image_url,
        title: result.title,
        source_url: result.source_url,
        artist: result.artist,
        license: result.license,
        license_url: result.license_url,
      }),
    });
    return (await response.json()) as ImportAnswer;
  } catch {
    return { ok: false, message: l('failed') };
  }
}

type ImportState = { state: 'busy' | 'done' | 'failed'; message?: string };

function ResultCard({ result, state, onImport }: { result: LibraryResult; state?: ImportState; onImport: () => void }) {
  const [hover, setHover] = useState(false);
  const video = result.media_type === 'videos' && result.preview_url;
  return (
    <li class="media-card bglib-card" data-title={result.title} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      <div class="media-thumb">
        {video && hover ? (
          <video class="bglib-preview" src={result.preview_url} muted autoplay loop playsInline />
        ) : (
          <img src={result.thumbnail_url} alt="" loading="lazy" />
        )}
      </div>
      <span class="media-name" title={result.title}>
        {result.title}
      </span>
      <span class="muted bglib-credit">
        {result.license_url ? (
          <a href={result.license_url} target="_blank" rel="noopener noreferrer">
            {result.license}
          </a>
        ) : (
          result.license
        )}{' '}
        · {result.artist}
      </span>
      <div class="media-actions">
        <button class="bglib-import" disabled={state?.state === 'busy' || state?.state === 'done'} onClick={onImport}>
          {state?.state === 'busy' ? l('importing') : state?.state === 'done' ? l('imported') : l('import')}
        </button>
      </div>
      {state?.state === 'busy' && <progress class="bglib-progress" />}
      {state?.state === 'failed' && <span class="bglib-error">{state.message}</span>}
    </li>
  );
}

export function BackgroundLibrary({ onImported }: { onImported: (type: 'images' | 'videos', item: ImportAnswer['item'] & object, attribution: Attribution) => void }) {
  const [query, setQuery] = useState('');
  const [video, setVideo] = useState(false);
  const [results, setResults] = useState<LibraryResult[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [searched, setSearched] = useState<{ q: string; video: boolean } | null>(null);
  const [imports, setImports] = useState<Record<string, ImportState>>({});
  const sentinel = useRef<HTMLDivElement>(null);
  const busy = useRef(false);

  const load = async (q: string, kind: boolean, offset: string, append: boolean) => {
    if (busy.current) return;
    busy.current = true;
    setLoading(true);
    const answer = await searchPage(q, kind, offset);
    busy.current = false;
    setLoading(false);
    if (!answer.ok) {
      setMessage(answer.message ?? l('unreachable'));
      setNext(null);
      return;
    }
    setMessage(null);
    setResults((list) => (append ? [...list, ...(answer.results ?? [])] : answer.results ?? []));
    setNext(answer.continuation?.gsroffset ?? null);
  };

  const submit = (event: Event) => {
    event.preventDefault();
    const q = query.trim();
    setSearched({ q, video });
    setResults([]);
    setImports({});
    void load(q, video, '', false);
  };

  // The next page loads once the end of the grid comes into view.
  useEffect(() => {
    const target = sentinel.current;
    if (!target || next === null || !searched) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) void load(searched.q, searched.video, next, true);
    });
    observer.observe(target);
    return () => observer.disconnect();
  }, [next, searched]);

  const importOne = async (result: LibraryResult) => {
    const key = result.image_url;
    setImports((all) => ({ ...all, [key]: { state: 'busy' } }));
    const answer = await importResult(result);
    if (!answer.ok || !answer.item) {
      setImports((all) => ({ ...all, [key]: { state: 'failed', message: answer.message ?? l('failed') } }));
      return;
    }
    setImports((all) => ({ ...all, [key]: { state: 'done' } }));
    onImported(result.media_type, answer.item, {
      artist: result.artist,
      license: result.license,
      license_url: result.license_url,
      source_url: result.source_url,
    });
  };

  return (
    <section class="panel media-section bglib" id="media-background-library">
      <h2>{l('title')}</h2>
      <p class="muted">{l('hint')}</p>
      <form class="media-row bglib-form" onSubmit={submit}>
        <input
          type="search"
          id="bglib-query"
          placeholder={l('placeholder')}
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
        />
        <div class="bglib-switch" role="group">
          <button type="button" id="bglib-images" class={video ? '' : 'active'} aria-pressed={!video} onClick={() => setVideo(false)}>
            {l('images')}
          </button>
          <button type="button" id="bglib-videos" class={video ? 'active' : ''} aria-pressed={video} onClick={() => setVideo(true)}>
            {l('videos')}
          </button>
        </div>
        <button type="submit" class="primary" id="bglib-search">
          {l('search')}
        </button>
      </form>
      {message && (
        <p class="notice notice-danger" id="bglib-message" role="status">
          {message}
        </p>
      )}
      {loading && results.length === 0 && <p class="muted">{l('searching')}</p>}
      {searched && !loading && !message && results.length === 0 && <p class="muted">{l('none')}</p>}
      <div class="bglib-results">
        <ul class="media-grid" id="bglib-results">
          {results.map((result, index) => (
            <ResultCard key={`${index}-${result.image_url}`} result={result} state={imports[result.image_url]} onImport={() => void importOne(result)} />
          ))}
        </ul>
        <div ref={sentinel} class="bglib-sentinel">
          {loading && results.length > 0 && <span class="muted">{l('more')}</span>}
        </div>
      </div>
    </section>
  );
}
