// The EasyWorship import of the Library page: database files (a 2009 Songs.DB + Songs.MB pair, a 6/7
// Songs.db + SongWords.db pair, one SQLite file or a ZIP of them) or, in the desktop program, a folder
// chosen through the bridge. The preview (folder found, source, songs, songs with lyrics) comes first;
// the import then reports what it added and the reader's first warning. Uploads show their progress
// and the server's reading an indeterminate bar, so thousands of songs never look hung.
import './easyworship_import.css';
import { useState } from 'preact/hooks';
import { jsonHeaders } from '../lib/api';
import { desktopBridge, desktopCall } from '../lib/desktop';
import { readContext } from '../lib/context';

const LABELS: Record<string, { id: string; en: string }> = {
  title: { id: 'Impor dari EasyWorship', en: 'Import from EasyWorship' },
  open: { id: 'Impor EasyWorship…', en: 'Import EasyWorship…' },
  files: { id: 'File database (Songs.DB + Songs.MB, Songs.db + SongWords.db, atau ZIP)', en: 'Database files (Songs.DB + Songs.MB, Songs.db + SongWords.db, or a ZIP)' },
  folder: { id: 'Folder EasyWorship', en: 'EasyWorship folder' },
  pick: { id: 'Pilih folder…', en: 'Choose folder…' },
  preview: { id: 'Periksa', en: 'Check' },
  checking: { id: 'Memeriksa…', en: 'Checking…' },
  found: { id: 'Ditemukan', en: 'Found' },
  source: { id: 'Sumber', en: 'Source' },
  total: { id: 'Jumlah lagu', en: 'Songs' },
  with_lyrics: { id: 'Dengan lirik', en: 'With lyrics' },
  collection: { id: 'Koleksi tujuan', en: 'Target collection' },
  skip: { id: 'Lewati lagu yang sama', en: 'Skip duplicates' },
  import: { id: 'Impor', en: 'Import' },
  uploading: { id: 'Mengunggah… {percent}%', en: 'Uploading… {percent}%' },
  reading: { id: 'Membaca dan mengimpor lagu…', en: 'Reading and importing songs…' },
  close: { id: 'Tutup', en: 'Close' },
};

function label(key: string, values: Record<string, string | number> = {}): string {
  const language = readContext().active_language === 'en' ? 'en' : 'id';
  let text = LABELS[key]?.[language] ?? LABELS[key]?.id ?? key;
  for (const [name, value] of Object.entries(values)) text = text.replace(`{${name}}`, String(value));
  return text;
}

interface Preview {
  path: string;
  source: string;
  total: number;
  with_lyrics: number;
}

interface ImportAnswer {
  message: string;
  imported: number;
  skipped: number;
  warning: string;
}

// A multipart POST whose upload progress is reported; resolves with the JSON answer or rejects with the
// server's message.
function send<T>(url: string, body: FormData, onUpload: (percent: number | null) => void): Promise<T> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', url);
    for (const [name, value] of Object.entries(jsonHeaders())) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => onUpload(event.lengthComputable ? Math.round((event.loaded * 100) / event.total) : null);
    request.upload.onload = () => onUpload(null);
    request.onerror = () => reject(new Error(request.statusText || 'Network error'));
    request.onload = () => {
      let answer: Record<string, unknown> = {};
      try {
        answer = JSON.parse(request.responseText) as Record<string, unknown>;
      } catch {
        answer = {};
      }
      if (request.status >= 200 && request.status < 300) resolve(answer as T);
      else reject(new Error(typeof answer.error === 'string' ? answer.error : request.statusText));
    };
    request.send(body);
  });
}

export function EasyWorshipImport({ collections, onDone }: { collections: string[]; onDone: (message: string) => void }) {
  const [open, setOpen] = useState(false);
  const [files, setFiles] = useState<File[]>([]);
  const [folder, setFolder] = useState('');
  const [collection, setCollection] = useState('');
  const [skip, setSkip] = useState(true);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState<'' | 'preview' | 'import'>('');
  const [upload, setUpload] = useState<number | null>(null);
  const [error, setError] = useState('');
  const [result, setResult] = useState<ImportAnswer | null>(null);
  const desktop = desktopBridge() !== null;

  const source = (): FormData => {
    const data = new FormData();
    for (const file of files) data.append('easyworship_files', file, file.name);
    if (!files.length) {
      data.append('easyworship_folder_path', folder);
      data.append('path', folder);
    }
    return data;
  };
  const run = async (kind: 'preview' | 'import') => {
    setBusy(kind);
    setError('');
    setUpload(files.length ? 0 : null);
    try {
      if (kind === 'preview') {
        setResult(null);
        setPreview(await send<Preview>('/song/import/easyworship-folder/preview', source(), setUpload));
      } else {
        const data = source();
        data.append('collection', collection);
        if (skip) data.append('skip_duplicates', 'on');
        const answer = await send<ImportAnswer>('/song/import/easyworship-folder', data, setUpload);
        setResult(answer);
        onDone(answer.message);
      }
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setBusy('');
      setUpload(null);
    }
  };
  const pick = async () => {
    const answer = await desktopCall('pick_folder');
    const path = typeof answer.path === 'string' ? answer.path : '';
    if (path) {
      setFiles([]);
      setFolder(path);
      setPreview(null);
    } else if (typeof answer.error === 'string' && answer.error) {
      setError(answer.error);
    }
  };

  if (!open) return <button type="button" id="ew-open" onClick={() => setOpen(true)}>{label('open')}</button>;
  const ready = files.length > 0 || folder.trim() !== '';
  return (
    <div class="dialog-backdrop ew-import" role="dialog" aria-modal="true" aria-labelledby="ew-title">
      <div class="dialog panel ew-dialog">
        <h3 id="ew-title">{label('title')}</h3>
        <label>{label('files')}
          <input type="file" multiple id="ew-files" accept=".db,.mb,.zip,.sqlite,.sqlite3" onChange={(event) => {
            setFiles([...((event.currentTarget as HTMLInputElement).files ?? [])]);
            setPreview(null);
            setResult(null);
          }} />
        </label>
        {desktop && (
          <div class="ew-folder">
            <label>{label('folder')} <input id="ew-folder" value={folder} readOnly /></label>
            <button type="button" id="ew-pick" onClick={pick}>{label('pick')}</button>
          </div>
        )}
        <button type="button" id="ew-preview" disabled={!ready || busy !== ''} onClick={() => run('preview')}>
          {busy === 'preview' ? label('checking') : label('preview')}
        </button>
        {preview && (
          <dl class="ew-preview" id="ew-preview-result">
            <dt>{label('found')}</dt><dd>{preview.path}</dd>
            <dt>{label('source')}</dt><dd>{preview.source}</dd>
            <dt>{label('total')}</dt><dd id="ew-total">{preview.total}</dd>
            <dt>{label('with_lyrics')}</dt><dd id="ew-with-lyrics">{preview.with_lyrics}</dd>
          </dl>
        )}
        <label>{label('collection')} <input id="ew-collection" value={collection} list="ew-collections" placeholder="Default"
          onInput={(event) => setCollection((event.currentTarget as HTMLInputElement).value)} /></label>
        <datalist id="ew-collections">{collections.map((name) => <option key={name} value={name} />)}</datalist>
        <label class="check"><input type="checkbox" id="ew-skip" checked={skip} onChange={(event) => setSkip((event.currentTarget as HTMLInputElement).checked)} /> {label('skip')}</label>
        {busy && (
          <div class="ew-progress" role="status">
            {upload !== null ? <progress class="progress" max={100} value={upload} /> : <progress class="progress" />}
            <span>{upload !== null ? label('uploading', { percent: upload }) : label('reading')}</span>
          </div>
        )}
        {error && <p class="ew-error" id="ew-error" role="alert">{error}</p>}
        {result && (
          <div class="ew-result" id="ew-result" role="status">
            <p>{result.message}</p>
            {result.warning && <p class="ew-warning" id="ew-warning">{result.warning}</p>}
          </div>
        )}
        <div class="ew-actions">
          <button type="button" id="ew-import" disabled={!ready || busy !== ''} onClick={() => run('import')}>{label('import')}</button>
          <button type="button" id="ew-close" onClick={() => setOpen(false)}>{label('close')}</button>
        </div>
      </div>
    </div>
  );
}
