// The settings page's backup section: the size of each group before anything is made, a backup with
// or without images and videos (progress bar, then its download), the archives of the Library's
// "backups" folder, the analysis of a listed or uploaded archive (new / conflicts / unchanged, before
// anything changes), and merge or replace after a confirmation that names the safety archive.
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { archiveStamp, formatBytes, formatDate } from './format';
import { settingLabel as l } from './labels';

interface Estimate { application: number; images: number; videos: number }
interface Archive { name: string; size: number; created_at: string }
interface Counts { songs: number; playlists: number; media: number; application: number }
interface Analysis { new: Counts; conflicts: Counts; unchanged: number; new_total: number; conflict_total: number; created_at: string }
interface JobState { active: boolean; phase: string; done: number; total: number; error?: string; result?: Record<string, unknown> }
type Notice = { ok: boolean; text: string } | null;
/** The archive being analysed: one of the list, or a file from this computer. */
type Source = { name: string; file?: File };

const POLL_MS = 400;
const CATEGORIES = ['songs', 'playlists', 'media', 'application'] as const;

async function answer<T>(response: Response): Promise<{ status: number; body: T & { error?: string } }> {
  let body: T & { error?: string };
  try {
    body = (await response.json()) as T & { error?: string };
  } catch {
    body = { error: l('failed') } as T & { error?: string };
  }
  return { status: response.status, body };
}

async function request<T>(url: string, init: RequestInit = {}): Promise<{ status: number; body: T & { error?: string } }> {
  try {
    return await answer<T>(await fetch(url, { ...init, headers: { ...jsonHeaders(), ...(init.headers ?? {}) } }));
  } catch {
    return { status: 0, body: { error: l('failed') } as T & { error?: string } };
  }
}

/** Polls a job until it ends. A refused poll (503 while the Library is swapped) or a lost answer is retried. */
function watchJob(url: string, onProgress: (job: JobState) => void): Promise<JobState> {
  return new Promise((resolve) => {
    const poll = async () => {
      const { status, body } = await request<JobState>(url);
      if (status === 200 && typeof body.active === 'boolean') {
        onProgress(body);
        if (!body.active) return resolve(body);
      } else if (status === 404 || status === 401) {
        return resolve({ active: false, phase: 'failed', done: 0, total: 0, error: body.error ?? l('failed') });
      }
      window.setTimeout(() => void poll(), POLL_MS);
    };
    void poll();
  });
}

function Progress({ job, id }: { job: JobState; id: string }) {
  const percent = job.total > 0 ? Math.min(100, Math.round((job.done * 100) / job.total)) : null;
  return (
    <div class="setting-progress" id={id} role="progressbar" aria-valuenow={percent ?? undefined} data-phase={job.phase}>
      <div class="transfer-bar">
        <div class={`bar ${percent === null ? 'indeterminate' : ''}`} style={{ width: `${percent ?? 35}%` }} />
      </div>
      <span>
        {l(`phase_${job.phase}`)}
        {percent !== null && ` ${percent}%`}
      </span>
    </div>
  );
}

function NoticeLine({ notice, id }: { notice: Notice; id: string }) {
  if (!notice) return null;
  return (
    <p class={`notice ${notice.ok ? 'notice-success' : 'notice-danger'}`} role="status" id={id}>
      {notice.text}
    </p>
  );
}

function CreateBackup({ onCreated }: { onCreated: () => void }) {
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [images, setImages] = useState(true);
  const [videos, setVideos] = useState(false);
  const [job, setJob] = useState<JobState | null>(null);
  const [created, setCreated] = useState<{ name: string; size: number; download_url: string } | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  useEffect(() => {
    void request<Estimate>('/setting/backup/estimate').then(({ body }) => {
      if (body.error) setNotice({ ok: false, text: body.error });
      else setEstimate(body);
    });
  }, []);
  const create = async () => {
    setNotice(null);
    setCreated(null);
    setJob({ active: true, phase: 'queued', done: 0, total: 0 });
    const started = await request<{ progress_url: string }>('/setting/backup/jobs/create', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ include_images: images, include_videos: videos }),
    });
    if (started.body.error || !started.body.progress_url) {
      setJob(null);
      return setNotice({ ok: false, text: started.body.error ?? l('failed') });
    }
    const end = await watchJob(started.body.progress_url, setJob);
    setJob(null);
    if (end.error) return setNotice({ ok: false, text: end.error });
    setCreated(end.result as unknown as { name: string; size: number; download_url: string });
    onCreated();
  };
  const total = estimate ? estimate.application + (images ? estimate.images : 0) + (videos ? estimate.videos : 0) : 0;
  return (
    <div class="backup-create" id="backup-create">
      {estimate ? (
        <table class="backup-table" id="backup-estimate">
          <tbody>
            <tr>
              <td>{l('group_application')}</td>
              <td class="num" id="estimate-application">{formatBytes(estimate.application)}</td>
            </tr>
            <tr>
              <td>
                <label class="setting-choice">
                  <input type="checkbox" id="backup-include-images" checked={images} onChange={(e) => setImages(e.currentTarget.checked)} disabled={!!job} />
                  {l('include_images')} <span class="muted">({l('group_images')})</span>
                </label>
              </td>
              <td class="num" id="estimate-images">{formatBytes(estimate.images)}</td>
            </tr>
            <tr>
              <td>
                <label class="setting-choice">
                  <input type="checkbox" id="backup-include-videos" checked={videos} onChange={(e) => setVideos(e.currentTarget.checked)} disabled={!!job} />
                  {l('include_videos')}
                </label>
              </td>
              <td class="num" id="estimate-videos">{formatBytes(estimate.videos)}</td>
            </tr>
            <tr class="backup-total">
              <td>{l('estimate_total')}</td>
              <td class="num" id="estimate-total">{formatBytes(total)}</td>
            </tr>
          </tbody>
        </table>
      ) : (
        !notice && <p class="muted">{l('estimating')}</p>
      )}
      <button type="button" class="active" id="backup-create-button" onClick={() => void create()} disabled={!!job || !estimate}>
        {l('create_backup')}
      </button>
      {job && <Progress job={job} id="backup-create-progress" />}
      {created && (
        <p class="notice notice-success" id="backup-created">
          {l('backup_created')}: <strong id="backup-created-name">{created.name}</strong> ({formatBytes(created.size)}){' '}
          <a class="button" href={created.download_url} download={created.name} id="backup-download">
            {l('download')}
          </a>
        </p>
      )}
      <NoticeLine notice={notice} id="backup-create-notice" />
    </div>
  );
}

function ArchiveList({ archives, onAnalyze, busy }: { archives: Archive[] | null; onAnalyze: (s: Source) => void; busy: boolean }) {
  if (!archives) return <p class="muted">…</p>;
  if (!archives.length) return <p class="muted" id="backup-archives-empty">{l('no_archives')}</p>;
  return (
    <table class="backup-table" id="backup-archives">
      <thead>
        <tr>
          <th>{l('archive_name')}</th>
          <th>{l('archive_date')}</th>
          <th class="num">{l('archive_size')}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {archives.map((archive) => (
          <tr key={archive.name} data-name={archive.name}>
            <td class="backup-name">{archive.name}</td>
            <td>{formatDate(archive.created_at)}</td>
            <td class="num">{formatBytes(archive.size)}</td>
            <td class="backup-actions">
              <a href={`/setting/backup/archives/${encodeURIComponent(archive.name)}`} download={archive.name} class="backup-archive-download">
                {l('download')}
              </a>
              <button type="button" class="backup-archive-analyze" disabled={busy} onClick={() => onAnalyze({ name: archive.name })}>
                {l('analyze')}
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function AnalysisTable({ analysis }: { analysis: Analysis }) {
  return (
    <table class="backup-table" id="backup-analysis-table">
      <thead>
        <tr>
          <th>{l('category')}</th>
          <th class="num">{l('count_new')}</th>
          <th class="num">{l('count_conflicts')}</th>
        </tr>
      </thead>
      <tbody>
        {CATEGORIES.map((category) => (
          <tr key={category} data-category={category}>
            <td>{l(`cat_${category}`)}</td>
            <td class="num analysis-new">{analysis.new[category]}</td>
            <td class="num analysis-conflicts">{analysis.conflicts[category]}</td>
          </tr>
        ))}
        <tr class="backup-total">
          <td>{l('total')}</td>
          <td class="num" id="analysis-new-total">{analysis.new_total}</td>
          <td class="num" id="analysis-conflict-total">{analysis.conflict_total}</td>
        </tr>
        <tr>
          <td colSpan={2}>{l('count_unchanged')}</td>
          <td class="num" id="analysis-unchanged">{analysis.unchanged}</td>
        </tr>
      </tbody>
    </table>
  );
}

function Confirm({ mode, onGo, onCancel }: { mode: 'merge' | 'replace'; onGo: () => void; onCancel: () => void }) {
  const prefix = mode === 'merge' ? 'Before-Import' : 'Before-Restore';
  return (
    <div class="dialog-backdrop" id="backup-confirm" role="dialog" aria-modal="true">
      <div class="panel backup-dialog">
        <h2>{l(mode === 'merge' ? 'confirm_merge_title' : 'confirm_replace_title')}</h2>
        <p>{l(mode === 'merge' ? 'confirm_merge_text' : 'confirm_replace_text')}</p>
        <p>
          {l('confirm_safety')} <code id="backup-confirm-safety">{`${prefix}-${archiveStamp()}.vpak`}</code> {l('confirm_safety_where')}
        </p>
        <div class="setting-row">
          <button type="button" class="active" id="backup-confirm-go" onClick={onGo}>
            {l('confirm_go')}
          </button>
          <button type="button" id="backup-confirm-cancel" onClick={onCancel}>
            {l('cancel')}
          </button>
        </div>
      </div>
    </div>
  );
}

function Analyze({ source, analysis, onDone }: { source: Source; analysis: Analysis; onDone: () => void }) {
  const [confirming, setConfirming] = useState<'merge' | 'replace' | null>(null);
  const [job, setJob] = useState<JobState | null>(null);
  const [result, setResult] = useState<Record<string, unknown> | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const run = async (mode: 'merge' | 'replace') => {
    setConfirming(null);
    setNotice(null);
    setJob({ active: true, phase: 'queued', done: 0, total: 0 });
    const form = new FormData();
    form.set('mode', mode);
    if (source.file) form.set('backup', source.file, source.file.name);
    else form.set('archive', source.name);
    const started = await request<{ progress_url: string }>('/setting/backup/jobs/restore', { method: 'POST', body: form });
    if (started.body.error || !started.body.progress_url) {
      setJob(null);
      return setNotice({ ok: false, text: started.body.error ?? l('failed') });
    }
    const end = await watchJob(started.body.progress_url, setJob);
    setJob(null);
    if (end.error) setNotice({ ok: false, text: end.error });
    else setResult(end.result ?? {});
    onDone();
  };
  const finished = result !== null;
  return (
    <div class="backup-analysis" id="backup-analysis" data-source={source.name}>
      <h3>
        {l('analysis_of')} <span id="backup-analysis-name">{source.name}</span>
      </h3>
      <p class="muted">
        {l('archive_made')}: {formatDate(analysis.created_at)}
      </p>
      <AnalysisTable analysis={analysis} />
      {!finished && <p class="muted">{l('analysis_hint')}</p>}
      {!finished && !job && (
        <div class="setting-row">
          <button type="button" class="active" id="backup-merge" onClick={() => setConfirming('merge')}>
            {l('merge')}
          </button>
          <button type="button" class="danger" id="backup-replace" onClick={() => setConfirming('replace')}>
            {l('replace')}
          </button>
        </div>
      )}
      {confirming && <Confirm mode={confirming} onGo={() => void run(confirming)} onCancel={() => setConfirming(null)} />}
      {job && <Progress job={job} id="backup-restore-progress" />}
      {result && (
        <div class="notice notice-success" id="backup-result">
          <p id="backup-result-message">{String(result.message ?? '')}</p>
          {typeof result.safety_backup === 'string' && (
            <p class="muted">
              {l('safety_saved')}: <code id="backup-result-safety">{result.safety_backup}</code>
            </p>
          )}
          {result.restart_required === true && (
            <p class="backup-restart" id="backup-restart">
              <strong>{l('restart_required')}</strong>
            </p>
          )}
        </div>
      )}
      <NoticeLine notice={notice} id="backup-restore-notice" />
    </div>
  );
}

export function BackupSection() {
  const [archives, setArchives] = useState<Archive[] | null>(null);
  const [source, setSource] = useState<Source | null>(null);
  const [analysis, setAnalysis] = useState<Analysis | null>(null);
  const [analyzing, setAnalyzing] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const loadArchives = async () => {
    const { body } = await request<{ archives: Archive[] }>('/setting/backup/archives');
    if (Array.isArray(body.archives)) setArchives(body.archives);
  };
  useEffect(() => void loadArchives(), []);
  const analyze = async (wanted: Source) => {
    setNotice(null);
    setAnalysis(null);
    setSource(wanted);
    setAnalyzing(true);
    let reply;
    if (wanted.file) {
      const form = new FormData();
      form.set('backup', wanted.file, wanted.file.name);
      reply = await request<Analysis>('/setting/backup/analyze', { method: 'POST', body: form });
    } else {
      reply = await request<Analysis>(`/setting/backup/archives/${encodeURIComponent(wanted.name)}/analyze`, { method: 'POST' });
    }
    setAnalyzing(false);
    if (reply.body.error) return setNotice({ ok: false, text: reply.body.error });
    setAnalysis(reply.body);
  };
  const analyzeUpload = () => {
    const file = fileInput.current?.files?.[0];
    if (file) void analyze({ name: file.name, file });
  };
  return (
    <section class="panel setting-section setting-backup" id="setting-backup">
      <h2>{l('backup')}</h2>
      <p class="muted">{l('backup_hint')}</p>
      <CreateBackup onCreated={() => void loadArchives()} />
      <h3>{l('archives')}</h3>
      <ArchiveList archives={archives} onAnalyze={(s) => void analyze(s)} busy={analyzing} />
      <div class="setting-row backup-upload">
        <label class="setting-field">
          {l('analyze_file')}
          <input type="file" accept=".vpak" id="backup-file" ref={fileInput} />
        </label>
        <button type="button" id="backup-analyze-file" onClick={analyzeUpload} disabled={analyzing}>
          {l('analyze')}
        </button>
      </div>
      {analyzing && <Progress job={{ active: true, phase: 'analyzing', done: 0, total: 0 }} id="backup-analyze-progress" />}
      <NoticeLine notice={notice} id="backup-analyze-notice" />
      {source && analysis && <Analyze key={source.name} source={source} analysis={analysis} onDone={() => void loadArchives()} />}
    </section>
  );
}
