// The media page's cameras: the IP cameras (network streams) and the feeds the Studio can put on
// the outputs, with add, edit, test (a live preview), enable/disable and delete. A camera that feeds
// still use is deleted only after the operator confirms; those feeds then lose their source.
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { FeedPlayer, restreamUrl } from '../../live/feed_view';
import type { LiveFeed } from '../../live/state';
import { videoConstraints } from '../studio/camera_capture';
import { mediaLabel as l } from './labels';

export interface FeedRecord {
  id: string;
  name: string;
  type: string;
  source: string;
  config: Record<string, unknown>;
  enabled: boolean;
}
export interface IpCameraRecord {
  id: string;
  name: string;
  protocol: string;
  url: string;
  transport: string;
  enabled: boolean;
}
interface Reply {
  ok: boolean;
  message?: string;
  code?: string;
  feed?: FeedRecord;
  camera?: IpCameraRecord | null;
  feeds?: string[];
  updated_feeds?: FeedRecord[];
}

const DEVICE_TYPES = ['webcam', 'video_device', 'capture_card'];
const FEED_TYPES = [...DEVICE_TYPES, 'ip_camera', 'legacy'];
const PROTOCOLS = ['mjpeg', 'hls', 'rtsp', 'orbicast'];
const RESOLUTIONS = ['auto', 'maximum', '1920x1080', '1280x720', '640x480'];

async function send(method: string, url: string, body?: unknown): Promise<Reply> {
  try {
    const response = await fetch(url, {
      method,
      headers: { ...jsonHeaders(), ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()) as Reply;
  } catch {
    return { ok: false, message: l('failed') };
  }
}

const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

/** A stored feed as the payload that stores it again (its configuration members at the top). */
function payloadOf(feed: FeedRecord, changes: Record<string, unknown> = {}): Record<string, unknown> {
  return { ...feed.config, name: feed.name, type: feed.type, source: feed.source, enabled: feed.enabled, ...changes };
}

/** The picture of a feed as an output would show it, for the test preview. */
export function previewFeed(feed: FeedRecord): LiveFeed {
  const protocol = text(feed.config.protocol);
  return {
    id: feed.id,
    name: feed.name,
    type: feed.type,
    protocol: feed.type === 'ip_camera' ? protocol : undefined,
    url: protocol === 'rtsp' ? restreamUrl(feed.id) : feed.source,
    layout: 'full',
    fit: 'contain',
    rotation: typeof feed.config.rotation === 'number' ? feed.config.rotation : 0,
    flip_horizontal: feed.config.flip_horizontal === true,
    flip_vertical: feed.config.flip_vertical === true,
  };
}

/** A live preview: IP cameras through the outputs' player, device feeds through the browser's camera. */
function FeedPreview({ feed, onClose }: { feed: FeedRecord; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const video = useRef<HTMLVideoElement>(null);
  const [state, setState] = useState('waiting');
  const [failed, setFailed] = useState('');
  const isDevice = DEVICE_TYPES.includes(feed.type);
  const isPhone = feed.type === 'ip_camera' && text(feed.config.protocol) === 'orbicast';
  useEffect(() => {
    if (isPhone || !box.current) return;
    if (isDevice) {
      let stream: MediaStream | null = null;
      let gone = false;
      void (async () => {
        try {
          stream = await navigator.mediaDevices.getUserMedia({ video: await videoConstraints(feed.config), audio: false });
          if (gone) return stream.getTracks().forEach((track) => track.stop());
          if (video.current) {
            video.current.srcObject = stream;
            await video.current.play().catch(() => undefined);
            setState('live');
          }
        } catch (error) {
          setFailed(error instanceof Error ? error.message : l('failed'));
        }
      })();
      return () => {
        gone = true;
        stream?.getTracks().forEach((track) => track.stop());
      };
    }
    const player = new FeedPlayer(box.current);
    player.show(previewFeed(feed));
    const timer = window.setInterval(() => setState(player.state), 300);
    return () => {
      window.clearInterval(timer);
      player.destroy();
    };
  }, [feed.id]);
  return (
    <div class="feed-preview-wrap" data-feed={feed.id}>
      <div class="feed-preview" ref={box} data-state={state}>
        {isDevice && <video class="feed-media device-preview" ref={video} muted playsInline />}
        {state !== 'live' && !failed && <span class="feed-preview-note">{isPhone ? l('preview_phone') : l('preview_waiting')}</span>}
        {failed && <span class="feed-preview-note error">{failed}</span>}
      </div>
      <button class="stop-test" onClick={onClose}>
        {l('stop_test')}
      </button>
    </div>
  );
}

function CameraForm({ camera, onSave, onCancel }: { camera?: IpCameraRecord; onSave: (body: Record<string, unknown>) => Promise<boolean>; onCancel?: () => void }) {
  const [name, setName] = useState(camera?.name ?? '');
  const [protocol, setProtocol] = useState(camera?.protocol ?? 'mjpeg');
  const [url, setUrl] = useState(camera?.url ?? '');
  const [transport, setTransport] = useState(camera?.transport ?? 'tcp');
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    const saved = await onSave({ name, protocol, url, transport, enabled: camera?.enabled ?? true });
    setBusy(false);
    if (saved && !camera) setName(''), setUrl('');
  };
  return (
    <form class="feed-form camera-form" id={camera ? undefined : 'add-camera-form'} onSubmit={submit}>
      <input name="name" placeholder={l('camera_name')} aria-label={l('camera_name')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      <select name="protocol" aria-label={l('protocol')} value={protocol} onChange={(e) => setProtocol((e.currentTarget as HTMLSelectElement).value)}>
        {PROTOCOLS.map((p) => (
          <option value={p} key={p}>
            {p.toUpperCase()}
          </option>
        ))}
      </select>
      <input name="url" class="wide" placeholder={protocol === 'orbicast' ? 'orbicast:123456' : protocol === 'rtsp' ? 'rtsp://…' : 'http://…'} aria-label={l('address')} value={url} onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
      {protocol === 'rtsp' && (
        <select name="transport" aria-label={l('transport')} value={transport} onChange={(e) => setTransport((e.currentTarget as HTMLSelectElement).value)}>
          <option value="tcp">TCP</option>
          <option value="udp">UDP</option>
        </select>
      )}
      <button type="submit" class="active" disabled={busy}>
        {busy ? l('saving') : camera ? l('save') : l('add_camera')}
      </button>
      {onCancel && (
        <button type="button" onClick={onCancel}>
          {l('cancel')}
        </button>
      )}
    </form>
  );
}

function FeedForm({ feed, cameras, onSave, onCancel }: { feed?: FeedRecord; cameras: IpCameraRecord[]; onSave: (body: Record<string, unknown>) => Promise<boolean>; onCancel?: () => void }) {
  const config = feed?.config ?? {};
  const [name, setName] = useState(feed?.name ?? '');
  const [type, setType] = useState(feed?.type ?? (cameras.length ? 'ip_camera' : 'webcam'));
  const [cameraId, setCameraId] = useState(text(config.ip_camera_id) || cameras[0]?.id || 'new');
  const [draft, setDraft] = useState({ name: '', protocol: 'mjpeg', url: '' });
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const [deviceId, setDeviceId] = useState(text(config.device_id));
  const [resolution, setResolution] = useState(text(config.resolution) || 'auto');
  const [fps, setFps] = useState(text(config.fps) || '30');
  const [fit, setFit] = useState(text(config.aspect_mode) || 'auto');
  const [source, setSource] = useState(feed?.type === 'legacy' ? feed.source : '');
  const [busy, setBusy] = useState(false);
  const [searching, setSearching] = useState(false);

  const findDevices = async () => {
    setSearching(true);
    try {
      // Labels are given only once the page may use a camera.
      const probe = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
      probe.getTracks().forEach((track) => track.stop());
    } catch {
      // Without permission the list still has ids.
    }
    const found = (await navigator.mediaDevices.enumerateDevices().catch(() => [])).filter((d) => d.kind === 'videoinput');
    setDevices(found);
    if (found.length && !found.some((d) => d.deviceId === deviceId)) setDeviceId(found[0].deviceId);
    setSearching(false);
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    const body: Record<string, unknown> = { ...config, name, type, enabled: feed?.enabled ?? true, aspect_mode: fit };
    if (DEVICE_TYPES.includes(type)) {
      const device = devices.find((d) => d.deviceId === deviceId);
      body.device_id = deviceId;
      body.device_label = device?.label ?? (deviceId === text(config.device_id) ? text(config.device_label) : '');
      body.resolution = resolution;
      body.fps = fps;
    } else if (type === 'ip_camera') {
      const camera = cameras.find((c) => c.id === cameraId);
      if (camera) Object.assign(body, { ip_camera_id: camera.id, protocol: camera.protocol, source: camera.url, transport: camera.transport });
      else body.ip_camera_draft = { ...draft, enabled: true };
    } else {
      body.source = source;
    }
    setBusy(true);
    const saved = await onSave(body);
    setBusy(false);
    if (saved && !feed) setName('');
  };
  return (
    <form class="feed-form" id={feed ? undefined : 'add-feed-form'} onSubmit={submit}>
      <div class="media-row">
        <input name="name" placeholder={l('name')} aria-label={l('name')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        <select name="type" aria-label={l('feed_type')} value={type} onChange={(e) => setType((e.currentTarget as HTMLSelectElement).value)}>
          {FEED_TYPES.map((value) => (
            <option value={value} key={value}>
              {l(`type_${value}`)}
            </option>
          ))}
        </select>
      </div>
      {DEVICE_TYPES.includes(type) && (
        <div class="media-row">
          <select name="device" aria-label={l('device')} value={deviceId} onChange={(e) => setDeviceId((e.currentTarget as HTMLSelectElement).value)}>
            {devices.length === 0 && <option value={deviceId}>{text(config.device_label) || deviceId || l('no_devices')}</option>}
            {devices.map((d, index) => (
              <option value={d.deviceId} key={d.deviceId}>
                {d.label || `${l('camera')} ${index + 1}`}
              </option>
            ))}
          </select>
          <button type="button" class="find-devices" onClick={findDevices} disabled={searching}>
            {searching ? '…' : l('find_devices')}
          </button>
          <select name="resolution" aria-label={l('resolution')} value={resolution} onChange={(e) => setResolution((e.currentTarget as HTMLSelectElement).value)}>
            {RESOLUTIONS.map((value) => (
              <option key={value} value={value}>
                {value}
              </option>
            ))}
          </select>
          <input name="fps" type="number" min="1" max="240" step="any" class="narrow" aria-label={l('fps')} title={l('fps')} value={fps} onInput={(e) => setFps((e.currentTarget as HTMLInputElement).value)} />
        </div>
      )}
      {type === 'ip_camera' && (
        <div class="media-row">
          <select name="ip_camera" aria-label={l('camera')} value={cameraId} onChange={(e) => setCameraId((e.currentTarget as HTMLSelectElement).value)}>
            {cameras.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name} ({c.protocol})
              </option>
            ))}
            <option value="new">{l('new_camera')}</option>
          </select>
          {cameraId === 'new' && (
            <>
              <input name="draft_name" placeholder={l('camera_name')} aria-label={l('camera_name')} value={draft.name} onInput={(e) => setDraft({ ...draft, name: (e.currentTarget as HTMLInputElement).value })} />
              <select name="draft_protocol" aria-label={l('protocol')} value={draft.protocol} onChange={(e) => setDraft({ ...draft, protocol: (e.currentTarget as HTMLSelectElement).value })}>
                {PROTOCOLS.map((p) => (
                  <option value={p} key={p}>
                    {p.toUpperCase()}
                  </option>
                ))}
              </select>
              <input name="draft_url" class="wide" placeholder={l('address')} aria-label={l('address')} value={draft.url} onInput={(e) => setDraft({ ...draft, url: (e.currentTarget as HTMLInputElement).value })} />
            </>
          )}
        </div>
      )}
      {type === 'legacy' && (
        <div class="media-row">
          <input name="source" class="wide" placeholder={l('source')} aria-label={l('source')} value={source} onInput={(e) => setSource((e.currentTarget as HTMLInputElement).value)} />
        </div>
      )}
      {type !== 'legacy' && (
        <div class="media-row">
          <label>
            {l('aspect_mode')}{' '}
            <select name="aspect_mode" value={fit} onChange={(e) => setFit((e.currentTarget as HTMLSelectElement).value)}>
              {['auto', 'contain', 'cover', 'fill'].map((value) => (
                <option key={value} value={value}>
                  {value}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      <div class="media-row">
        <button type="submit" class="active" disabled={busy}>
          {busy ? l('saving') : feed ? l('save') : l('add_feed')}
        </button>
        {onCancel && (
          <button type="button" onClick={onCancel}>
            {l('cancel')}
          </button>
        )}
      </div>
    </form>
  );
}

export function FeedsSection({ initialFeeds, initialCameras, onNotice }: { initialFeeds: FeedRecord[]; initialCameras: IpCameraRecord[]; onNotice: (message: string | undefined, ok: boolean) => void }) {
  const [feeds, setFeeds] = useState<FeedRecord[]>(initialFeeds.filter((f) => f && typeof f === 'object' && f.id));
  const [cameras, setCameras] = useState<IpCameraRecord[]>(initialCameras.filter((c) => c && typeof c === 'object' && c.id));
  const [editingFeed, setEditingFeed] = useState<string | null>(null);
  const [editingCamera, setEditingCamera] = useState<string | null>(null);
  const [testing, setTesting] = useState<string | null>(null);

  const replaceFeed = (feed: FeedRecord) => setFeeds((list) => (list.some((f) => f.id === feed.id) ? list.map((f) => (f.id === feed.id ? feed : f)) : [...list, feed]));
  const replaceCamera = (camera: IpCameraRecord) =>
    setCameras((list) => (list.some((c) => c.id === camera.id) ? list.map((c) => (c.id === camera.id ? camera : c)) : [...list, camera]));

  const saveCamera = async (camera: IpCameraRecord | undefined, body: Record<string, unknown>) => {
    const reply = camera ? await send('PUT', `/media/ip-camera/${encodeURIComponent(camera.id)}`, body) : await send('POST', '/media/ip-camera', body);
    onNotice(reply.message, reply.ok);
    if (reply.ok && reply.camera) {
      replaceCamera(reply.camera);
      setEditingCamera(null);
    }
    return reply.ok;
  };
  const deleteCamera = async (camera: IpCameraRecord) => {
    if (!window.confirm(`${l('confirm_delete_camera')}\n${camera.name}`)) return;
    const path = `/media/ip-camera/${encodeURIComponent(camera.id)}`;
    let reply = await send('DELETE', path);
    if (!reply.ok && reply.code === 'ip_camera_in_use') {
      if (!window.confirm(`${l('camera_in_use')}\n\n${(reply.feeds ?? []).join('\n')}`)) return;
      reply = await send('DELETE', `${path}?clear_feeds=1`);
    }
    onNotice(reply.message, reply.ok);
    if (!reply.ok) return;
    setCameras((list) => list.filter((c) => c.id !== camera.id));
    for (const feed of reply.updated_feeds ?? []) replaceFeed(feed);
  };
  const saveFeed = async (feed: FeedRecord | undefined, body: Record<string, unknown>) => {
    const reply = feed ? await send('PUT', `/media/feed/${encodeURIComponent(feed.id)}`, body) : await send('POST', '/media/feed', body);
    onNotice(reply.message, reply.ok);
    if (reply.ok && reply.feed) {
      replaceFeed(reply.feed);
      if (reply.camera) replaceCamera(reply.camera);
      setEditingFeed(null);
    }
    return reply.ok;
  };
  const deleteFeed = async (feed: FeedRecord) => {
    if (!window.confirm(`${l('confirm_delete_feed')}\n${feed.name}`)) return;
    const reply = await send('POST', `/media/feed/${encodeURIComponent(feed.id)}/delete`);
    onNotice(reply.message, reply.ok);
    if (reply.ok) setFeeds((list) => list.filter((f) => f.id !== feed.id));
    if (testing === feed.id) setTesting(null);
  };

  return (
    <section class="panel media-section media-feeds" id="media-feeds">
      <h2>{l('feeds')}</h2>
      <p class="muted">{l('feeds_hint')}</p>
      <h3>
        {l('ip_cameras')} <span class="muted">({cameras.length})</span>
      </h3>
      {cameras.length === 0 ? (
        <p class="muted">{l('no_cameras')}</p>
      ) : (
        <ul class="feed-list camera-list">
          {cameras.map((camera) => (
            <li key={camera.id} class={`feed-item ${camera.enabled ? '' : 'is-disabled'}`} data-camera={camera.id} data-name={camera.name}>
              {editingCamera === camera.id ? (
                <CameraForm camera={camera} onSave={(body) => saveCamera(camera, body)} onCancel={() => setEditingCamera(null)} />
              ) : (
                <>
                  <div class="feed-head">
                    <strong class="media-name">{camera.name}</strong>
                    <span class="media-badge protocol">{camera.protocol.toUpperCase()}</span>
                    <span class={`feed-state ${camera.enabled ? 'on' : 'off'}`}>{camera.enabled ? l('enabled') : l('disabled')}</span>
                  </div>
                  <code class="feed-source">{camera.url}</code>
                  <div class="media-actions">
                    <button class="edit-camera" onClick={() => setEditingCamera(camera.id)}>
                      {l('edit')}
                    </button>
                    <button class="toggle-camera" onClick={() => saveCamera(camera, { ...camera, enabled: !camera.enabled })}>
                      {camera.enabled ? l('disable') : l('enable')}
                    </button>
                    <button class="danger delete-camera" onClick={() => deleteCamera(camera)}>
                      {l('delete')}
                    </button>
                  </div>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      <CameraForm onSave={(body) => saveCamera(undefined, body)} />
      <h3>
        {l('feed_list')} <span class="muted">({feeds.length})</span>
      </h3>
      {feeds.length === 0 ? (
        <p class="muted">{l('no_feeds')}</p>
      ) : (
        <ul class="feed-list">
          {feeds.map((feed) => {
            const missing = feed.config?.source_missing === true;
            return (
              <li key={feed.id} class={`feed-item ${feed.enabled ? '' : 'is-disabled'}`} data-feed={feed.id} data-name={feed.name}>
                {editingFeed === feed.id ? (
                  <FeedForm feed={feed} cameras={cameras} onSave={(body) => saveFeed(feed, body)} onCancel={() => setEditingFeed(null)} />
                ) : (
                  <>
                    <div class="feed-head">
                      <strong class="media-name">{feed.name}</strong>
                      <span class="media-badge">{l(`type_${feed.type}`)}</span>
                      <span class={`feed-state ${feed.enabled ? 'on' : 'off'}`}>{feed.enabled ? l('enabled') : l('disabled')}</span>
                    </div>
                    {missing ? <p class="warning-line source-missing">{l('source_missing')}</p> : <code class="feed-source">{feed.source}</code>}
                    <div class="media-actions">
                      <button class="edit-feed" onClick={() => setEditingFeed(feed.id)}>
                        {l('edit')}
                      </button>
                      {!missing && feed.type !== 'legacy' && (
                        <button class="test-feed" onClick={() => setTesting(testing === feed.id ? null : feed.id)}>
                          {testing === feed.id ? l('stop_test') : l('test')}
                        </button>
                      )}
                      {!missing && (
                        <button class="toggle-feed" onClick={() => saveFeed(feed, payloadOf(feed, { enabled: !feed.enabled }))}>
                          {feed.enabled ? l('disable') : l('enable')}
                        </button>
                      )}
                      <button class="danger delete-feed" onClick={() => deleteFeed(feed)}>
                        {l('delete')}
                      </button>
                    </div>
                    {testing === feed.id && <FeedPreview feed={feed} onClose={() => setTesting(null)} />}
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <h3>{l('add_feed')}</h3>
      <FeedForm key={`new-${cameras.length}`} cameras={cameras} onSave={(body) => saveFeed(undefined, body)} />
    </section>
  );
}
