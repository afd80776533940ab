// The media page: the Library's images, videos and overlays with upload (button or drop, progress per
// file), delete and "make logo"; colour backgrounds with a picker; the chosen logo; and the overlay
// placement editor; the cameras (feeds and IP cameras) with their live test.
import './media.css';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { jsonHeaders } from '../lib/api';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { mediaLabel as l } from './media/labels';
import { BackgroundLibrary, type Attribution } from './media/background_library';
import { FeedsSection, type FeedRecord, type IpCameraRecord } from './media/feeds_section';
import { OverlayEditor, type OverlayConfig, type OverlayItem } from './media/overlay_editor';

interface MediaItem {
  name: string;
  size_kb: number;
  url: string;
  thumb_url: string;
  is_portrait?: boolean;
  is_logo?: boolean;
  delete_url?: string;
  config?: OverlayConfig;
  settings_url?: string;
  attribution?: Attribution; // known for files imported from the background library in this visit
}
interface ColorRecord {
  id: string;
  name: string;
  color: string;
  is_logo?: boolean;
}
interface LogoRecord {
  id: string;
  name: string;
  source: string;
  media_type: string;
  filename: string;
}
interface MediaContext extends BaseContext {
  images?: MediaItem[];
  videos?: MediaItem[];
  overlays?: MediaItem[];
  colors?: ColorRecord[];
  logos?: LogoRecord[];
  selected_logo_id?: string | null;
  ffmpeg_available?: boolean;
  feeds?: FeedRecord[];
  ip_cameras?: IpCameraRecord[];
}
type Kind = 'images' | 'videos' | 'overlays' | 'logos';
interface Transfer {
  id: number;
  name: string;
  percent: number;
  state: 'upload' | 'busy' | 'done' | 'failed';
  message?: string;
}
interface Answer {
  ok: boolean;
  message?: string;
  item?: MediaItem | null;
  logo?: LogoRecord | null;
  selected_logo_id?: string | null;
  source?: string;
  media_type?: string;
  filename?: string;
}

const deleteUrl = (type: string, name: string) => `/media/file/${type}/${encodeURIComponent(name)}/delete`;

async function post(url: string, body?: unknown): Promise<Answer> {
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { ...jsonHeaders(), ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()) as Answer;
  } catch {
    return { ok: false, message: l('failed') };
  }
}

function postForm(url: string, form: URLSearchParams): Promise<Answer> {
  return fetch(url, {
    method: 'POST',
    headers: { ...jsonHeaders(), 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
  })
    .then((r) => r.json() as Promise<Answer>)
    .catch(() => ({ ok: false, message: l('failed') }));
}

// Uploads one file, reporting progress; once the bytes are sent the server may still convert a video.
function uploadFile(kind: Kind, file: File, onProgress: (percent: number) => void): Promise<Answer> {
  return new Promise((resolve) => {
    const body = new FormData();
    body.append('media_type', kind);
    body.append('media_file', file, file.name);
    const request = new XMLHttpRequest();
    request.open('POST', kind === 'overlays' ? '/media/overlay/upload' : '/media/upload');
    for (const [name, value] of Object.entries(jsonHeaders())) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) onProgress(Math.round((event.loaded / event.total) * 100));
    };
    request.onload = () => {
      try {
        resolve(JSON.parse(request.responseText) as Answer);
      } catch {
        resolve({ ok: false, message: `${l('failed')} (${request.status})` });
      }
    };
    request.onerror = () => resolve({ ok: false, message: l('failed') });
    request.send(body);
  });
}

let transferCounter = 0;

function MediaPage({ context }: { context: MediaContext }) {
  const [images, setImages] = useState<MediaItem[]>(context.images ?? []);
  const [videos, setVideos] = useState<MediaItem[]>(context.videos ?? []);
  const [overlays, setOverlays] = useState<MediaItem[]>(context.overlays ?? []);
  const [colors, setColors] = useState<ColorRecord[]>(context.colors ?? []);
  const [logos, setLogos] = useState<LogoRecord[]>(context.logos ?? []);
  const [selectedLogo, setSelectedLogo] = useState<string | null>(context.selected_logo_id ?? null);
  const [kind, setKind] = useState<Kind>('images');
  const [transfers, setTransfers] = useState<Transfer[]>([]);
  const [notice, setNotice] = useState<{ message: string; ok: boolean } | null>(null);
  const [editing, setEditing] = useState<OverlayItem | null>(null);
  const [dropping, setDropping] = useState(false);
  const [colorName, setColorName] = useState('');
  const [colorValue, setColorValue] = useState('#1e3a8a');

  const say = (message: string | undefined, ok: boolean) => setNotice({ message: message ?? (ok ? l('done') : l('failed')), ok });
  const logo = logos.find((entry) => entry.id === selectedLogo) ?? null;
  const setterOf = (type: string) => (type === 'videos' ? setVideos : type === 'overlays' ? setOverlays : setImages);

  const upload = async (files: FileList | File[]) => {
    let logoAdded = false;
    for (const file of Array.from(files)) {
      const id = ++transferCounter;
      const update = (patch: Partial<Transfer>) => setTransfers((list) => list.map((t) => (t.id === id ? { ...t, ...patch } : t)));
      setTransfers((list) => [...list, { id, name: file.name, percent: 0, state: 'upload' }]);
      const answer = await uploadFile(kind, file, (percent) => update(percent >= 100 ? { percent, state: 'busy' } : { percent }));
      update({ state: answer.ok ? 'done' : 'failed', percent: 100, message: answer.message });
      if (!answer.ok) continue;
      if (answer.item) {
        const type = kind === 'logos' ? 'images' : kind;
        const item = answer.item;
        setterOf(type)((list) => [item, ...list.filter((i) => i.name !== item.name)]);
      }
      if (answer.logo) {
        const record = answer.logo;
        setLogos((list) => [...list, record]);
        setSelectedLogo((current) => current ?? record.id);
        logoAdded = true;
      }
    }
    // A logo upload stores an image or video too: the page lists it after a fresh read.
    if (logoAdded) window.setTimeout(() => window.location.reload(), 600);
  };

  const remove = async (type: string, item: MediaItem) => {
    if (!window.confirm(`${l('confirm_delete')}\n${item.name}`)) return;
    const answer = await post(item.delete_url ?? deleteUrl(type, item.name));
    say(answer.message, answer.ok);
    if (answer.ok) {
      setterOf(type)((list) => list.filter((i) => i.name !== item.name));
      const gone = logos.find((entry) => entry.media_type === type && entry.filename === item.name);
      if (gone) {
        setLogos((list) => list.filter((entry) => entry !== gone));
        if (gone.id === selectedLogo) setSelectedLogo(null);
      }
    }
  };

  const makeLogo = async (body: Record<string, string>) => {
    const answer = await post('/media/logo/from-media', body);
    say(answer.message, answer.ok);
    if (!answer.ok || !answer.selected_logo_id) return;
    const id = answer.selected_logo_id;
    setLogos((list) =>
      list.some((entry) => entry.id === id)
        ? list
        : [...list, { id, name: String((answer as { name?: string }).name ?? ''), source: answer.source ?? '', media_type: answer.media_type ?? '', filename: answer.filename ?? '' }],
    );
    setSelectedLogo(id);
  };

  const clearLogo = async () => {
    const answer = await post('/media/logo/clear');
    say(answer.message, answer.ok);
    if (answer.ok) setSelectedLogo(null);
  };

  const addColor = async (event: Event) => {
    event.preventDefault();
    const answer = await postForm('/media/color', new URLSearchParams({ name: colorName, color: colorValue }));
    if (!answer.ok) return say(answer.message, false);
    const item = (answer as unknown as { item: ColorRecord }).item;
    setColors((list) => [...list, item]);
    setColorName('');
  };

  const deleteColor = async (color: ColorRecord) => {
    const answer = await post(`/media/color/${encodeURIComponent(color.id)}/delete`);
    say(answer.message, answer.ok);
    if (!answer.ok) return;
    setColors((list) => list.filter((c) => c.id !== color.id));
    const removed = logos.filter((entry) => entry.media_type === 'color' && entry.source.toLowerCase() === color.color.toLowerCase());
    if (removed.length) {
      setLogos((list) => list.filter((entry) => !removed.includes(entry)));
      if (removed.some((entry) => entry.id === selectedLogo)) setSelectedLogo(null);
    }
  };

  const isLogo = (type: string, name: string) => logo?.media_type === type && logo.filename === name;
  const grid = (type: 'images' | 'videos' | 'overlays', items: MediaItem[]) => (
    <section class="panel media-section" id={`media-${type}`}>
      <h2>
        {l(type)} <span class="muted">({items.length})</span>
      </h2>
      {items.length === 0 ? (
        <p class="muted">{l('empty')}</p>
      ) : (
        <ul class="media-grid">
          {items.map((item) => (
            <li class={`media-card ${isLogo(type, item.name) ? 'is-logo' : ''}`} key={item.name} data-name={item.name}>
              <div class={`media-thumb ${item.is_portrait ? 'portrait' : ''}`}>
                <img src={item.thumb_url} alt="" loading="lazy" />
              </div>
              <span class="media-name" title={item.name}>
                {item.name}
              </span>
              <span class="muted">{item.size_kb} KB</span>
              {item.attribution && (
                <span class="muted media-credit">
                  {item.attribution.license} · {item.attribution.artist}
                </span>
              )}
              <div class="media-actions">
                {type !== 'overlays' &&
                  (isLogo(type, item.name) ? (
                    <span class="media-badge">{l('is_logo')}</span>
                  ) : (
                    <button class="make-logo" onClick={() => makeLogo({ media_type: type, filename: item.name })}>
                      {l('make_logo')}
                    </button>
                  ))}
                {type === 'overlays' && (
                  <button
                    class="place-overlay"
                    onClick={() =>
                      setEditing({
                        name: item.name,
                        url: item.url,
                        thumb_url: item.thumb_url,
                        settings_url: item.settings_url,
                        config: item.config ?? { filename: item.name, x: 50, y: 50, width: 60, opacity: 100, target: 'both' },
                      })
                    }
                  >
                    {l('place')}
                  </button>
                )}
                <button class="danger delete-media" onClick={() => remove(type, item)}>
                  {l('delete')}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );

  return (
    <div class="media-shell">
      <AppNav current="media" />
      {notice && (
        <div class={`notice ${notice.ok ? 'notice-success' : 'notice-danger'} media-notice`} role="status" id="media-notice">
          {notice.message}
        </div>
      )}
      {context.ffmpeg_available === false && <p class="warning-line">{l('no_ffmpeg')}</p>}
      <main class="media-main">
        <section
          class={`panel media-upload ${dropping ? 'dropping' : ''}`}
          id="media-drop"
          onDragOver={(e) => {
            e.preventDefault();
            setDropping(true);
          }}
          onDragLeave={() => setDropping(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDropping(false);
            if (e.dataTransfer?.files.length) void upload(e.dataTransfer.files);
          }}
        >
          <h2>{l('upload')}</h2>
          <p class="muted">{l('upload_hint')}</p>
          <div class="media-row">
            <label>
              {l('kind')}{' '}
              <select id="media-kind" value={kind} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value as Kind)}>
                <option value="images">{l('images')}</option>
                <option value="videos">{l('videos')}</option>
                <option value="overlays">{l('overlays')}</option>
                <option value="logos">{l('logos')}</option>
              </select>
            </label>
            <label class="button-like">
              {l('choose')}
              <input
                type="file"
                id="media-file"
                multiple
                hidden
                onChange={(e) => {
                  const input = e.currentTarget as HTMLInputElement;
                  if (input.files?.length) void upload(input.files).then(() => (input.value = ''));
                }}
              />
            </label>
          </div>
          {transfers.length > 0 && (
            <ul class="media-transfers" id="media-transfers">
              {transfers.map((t) => (
                <li key={t.id} class={`transfer ${t.state}`} data-state={t.state}>
                  <span class="transfer-name">{t.name}</span>
                  <div class="transfer-bar" role="progressbar" aria-valuenow={t.percent}>
                    <div class={t.state === 'busy' ? 'bar indeterminate' : 'bar'} style={{ width: `${t.percent}%` }} />
                  </div>
                  <span class="transfer-state">
                    {t.state === 'upload'
                      ? `${l('uploading')} ${t.percent}%`
                      : t.state === 'busy'
                        ? l('converting')
                        : t.state === 'done'
                          ? l('done')
                          : t.message ?? l('failed')}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section class="panel media-section" id="media-logo">
          <h2>{l('logos')}</h2>
          {logo ? (
            <div class="media-logo-current">
              {logo.media_type === 'color' ? (
                <span class="media-swatch large" style={{ background: logo.source }} />
              ) : logo.media_type === 'videos' ? (
                <span class="media-name">{logo.name}</span>
              ) : (
                <img src={logo.source} alt="" />
              )}
              <strong id="current-logo-name">{logo.name}</strong>
              <button id="clear-logo" onClick={clearLogo}>
                {l('clear_logo')}
              </button>
            </div>
          ) : (
            <p class="muted" id="current-logo-name">
              {l('no_logo')}
            </p>
          )}
        </section>
        <section class="panel media-section" id="media-colors">
          <h2>{l('colors')}</h2>
          <ul class="media-colors">
            {colors.map((color) => {
              const colorLogo = logo?.media_type === 'color' && logo.source === color.color.toLowerCase();
              return (
                <li key={color.id} class={`media-color ${colorLogo ? 'is-logo' : ''}`} data-color={color.color}>
                  <span class="media-swatch" style={{ background: color.color }} />
                  <span class="media-name">{color.name}</span>
                  <code>{color.color}</code>
                  {colorLogo ? (
                    <span class="media-badge">{l('is_logo')}</span>
                  ) : (
                    color.color.length === 7 && (
                      <button class="make-logo" onClick={() => makeLogo({ media_type: 'color', color: color.color })}>
                        {l('make_logo')}
                      </button>
                    )
                  )}
                  <button class="danger delete-color" onClick={() => deleteColor(color)}>
                    {l('delete')}
                  </button>
                </li>
              );
            })}
          </ul>
          <form class="media-row" onSubmit={addColor} id="add-color">
            <input
              name="name"
              placeholder={l('color_name')}
              value={colorName}
              onInput={(e) => setColorName((e.currentTarget as HTMLInputElement).value)}
            />
            <input
              type="color"
              name="color"
              id="color-picker"
              value={colorValue}
              onInput={(e) => setColorValue((e.currentTarget as HTMLInputElement).value)}
            />
            <button type="submit" class="active">
              {l('add_color')}
            </button>
          </form>
        </section>
        {editing && (
          <OverlayEditor
            key={editing.name}
            item={editing}
            onClose={() => setEditing(null)}
            onNotice={say}
            onSaved={(config) => setOverlays((list) => list.map((o) => (o.name === editing.name ? { ...o, config } : o)))}
          />
        )}
        <BackgroundLibrary
          onImported={(type, item, attribution) => {
            const imported = { ...(item as unknown as MediaItem), attribution };
            setterOf(type)((list) => [imported, ...list.filter((i) => i.name !== imported.name)]);
          }}
        />
        {grid('images', images)}
        {grid('videos', videos)}
        {grid('overlays', overlays)}
        <FeedsSection initialFeeds={context.feeds ?? []} initialCameras={context.ip_cameras ?? []} onNotice={say} />
      </main>
    </div>
  );
}

const context = boot<MediaContext>();
render(<MediaPage context={context} />, appRoot());
