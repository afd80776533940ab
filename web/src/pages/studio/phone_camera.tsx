// "Add phone camera": a pairing code with the QR code of its link and the two certificate QR codes;
// each paired phone's video shows here as it arrives, and can be kept as a camera feed
// ("orbicast:<code>"). Pairings live on when the panel is closed, so a camera keeps running.
import { useEffect, useRef, useState } from 'preact/hooks';
import { jsonHeaders } from '../../lib/api';
import { readContext } from '../../lib/context';
import type { FeedStreamHub } from '../../live/feed_stream';
import { OrbicastReceiver, type ReceiverStatus } from '../../live/orbicast_receiver';
import type { LiveFeed } from '../../live/state';

interface PairingReply {
  ok: boolean;
  code: string;
  key: string;
  url: string;
  qr_url: string;
  certificate_android_url: string;
  certificate_ios_url: string;
  certificate_android_qr_url: string;
  certificate_ios_qr_url: string;
  message?: string;
}

export interface PhoneCamera {
  code: string;
  pairing: PairingReply;
  status: ReceiverStatus;
  stream: MediaStream | null;
  receiver: OrbicastReceiver;
  savedFeed?: string;
}

const en = () => readContext().active_language === 'en';
const L = (id: string, english: string) => (en() ? english : id);

// The Studio's paired phones, shared by every mount of the panel.
const cameras = new Map<string, PhoneCamera>();
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((listener) => listener());

export function phoneCameras(): PhoneCamera[] {
  return [...cameras.values()];
}

export function useCameras(): PhoneCamera[] {
  const [, setTick] = useState(0);
  useEffect(() => {
    const listener = () => setTick((tick) => tick + 1);
    listeners.add(listener);
    return () => void listeners.delete(listener);
  }, []);
  return phoneCameras();
}

/** The code of a phone camera feed's address ("orbicast:123456", any letter case), else "". */
export function phoneCode(source: unknown): string {
  const match = typeof source === 'string' ? /^orbicast:(\d{6})$/i.exec(source.trim()) : null;
  return match ? match[1] : '';
}

interface FeedEntry {
  id?: string;
  type?: string;
  source?: string;
  config?: Record<string, unknown>;
}

function phoneFeedIds(entries: FeedEntry[], camera: PhoneCamera): string[] {
  const ids = entries
    .filter((entry) => entry.id && entry.type === 'ip_camera' && phoneCode(entry.source) === camera.code)
    .map((entry) => entry.id!);
  if (camera.savedFeed && !ids.includes(camera.savedFeed)) ids.push(camera.savedFeed);
  return ids;
}

/**
 * Publishes every paired phone's video through the page's stream hub under the ids of its feeds
 * (saved before, or just now), so that an output showing such a feed receives the phone's picture
 * from this page. Returns the unsubscribe function.
 */
export function publishPhoneFeeds(entries: FeedEntry[], hub: () => FeedStreamHub): () => void {
  const published = new Map<string, MediaStream>();
  const sync = () => {
    const wanted = new Map<string, MediaStream>();
    for (const camera of cameras.values()) {
      if (!camera.stream) continue;
      for (const id of phoneFeedIds(entries, camera)) wanted.set(id, camera.stream);
    }
    for (const [id, stream] of wanted) {
      if (published.get(id) !== stream) hub().publish(id, stream);
    }
    for (const id of published.keys()) if (!wanted.has(id)) hub().unpublish(id);
    published.clear();
    for (const [id, stream] of wanted) published.set(id, stream);
  };
  listeners.add(sync);
  sync();
  return () => void listeners.delete(sync);
}

/** Phone feeds saved in this page since it was loaded (the media sources of the page do not list them yet). */
export function newPhoneFeeds(known: string[]): LiveFeed[] {
  return phoneCameras()
    .filter((camera) => camera.savedFeed && !known.includes(camera.savedFeed))
    .map((camera) => ({
      id: camera.savedFeed!,
      name: `${L('Kamera HP', 'Phone camera')} ${camera.code}`,
      type: 'ip_camera',
      protocol: 'orbicast',
      layout: 'full',
      fit: 'contain',
      rotation: 0,
      flip_horizontal: false,
      flip_vertical: false,
    }));
}

/**
 * After the Studio reloads, the phones of saved phone feeds pair again by themselves: their codes are
 * looked up (which revives them) and listened to, and a phone still offering its picture reconnects.
 */
export async function resumePhoneFeeds(entries: FeedEntry[]): Promise<void> {
  const codes = new Set(entries.filter((entry) => entry.type === 'ip_camera').map((entry) => phoneCode(entry.source)).filter(Boolean));
  for (const code of codes) {
    if (cameras.has(code)) continue;
    try {
      const response = await fetch(`/media/orbicast/session/${code}`, { headers: jsonHeaders(), credentials: 'same-origin' });
      const body = (await response.json()) as PairingReply;
      if (response.ok && body.ok) startReceiving(body);
    } catch {
      // The server is restarting: the next load tries again.
    }
  }
}

function startReceiving(pairing: PairingReply): void {
  cameras.get(pairing.code)?.receiver.close();
  const camera: PhoneCamera = { code: pairing.code, pairing, status: 'waiting', stream: null, receiver: null as unknown as OrbicastReceiver };
  camera.receiver = new OrbicastReceiver(pairing.code, pairing.key, {
    onStream: (stream) => {
      camera.stream = stream;
      changed();
    },
    onStatus: (status) => {
      camera.status = status;
      changed();
    },
  });
  cameras.set(pairing.code, camera);
  changed();
}

function stopReceiving(code: string): void {
  cameras.get(code)?.receiver.close();
  cameras.delete(code);
  changed();
}

const STATUS: Record<ReceiverStatus, [string, string]> = {
  waiting: ['Menunggu ponsel…', 'Waiting for the phone…'],
  connecting: ['Menghubungkan…', 'Connecting…'],
  connected: ['Terhubung', 'Connected'],
  lost: ['Koneksi terputus — menunggu ponsel menyambung lagi', 'Connection lost — waiting for the phone to reconnect'],
};

function CameraVideo({ stream, code }: { stream: MediaStream | null; code: string }) {
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const element = video.current;
    if (!element || element.srcObject === stream) return;
    element.srcObject = stream;
    // Started by play(), not by autoplay: the browser pauses autoplaying videos scrolled out of view,
    // and a camera further down the list must keep running.
    if (stream) void element.play().catch(() => undefined);
  }, [stream]);
  return <video ref={video} class="phone-camera-video" data-code={code} autoPlay muted playsInline />;
}

async function saveAsFeed(camera: PhoneCamera): Promise<string> {
  const response = await fetch('/media/feed', {
    method: 'POST',
    headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ name: `${L('Kamera HP', 'Phone camera')} ${camera.code}`, type: 'ip_camera', protocol: 'orbicast', source: `orbicast:${camera.code}` }),
  });
  const body = (await response.json().catch(() => ({}))) as { ok?: boolean; message?: string; error?: string; item?: { id?: string }; feed?: { id?: string } };
  if (!response.ok || body.ok === false) throw new Error(body.message ?? body.error ?? `${response.status}`);
  return body.item?.id ?? body.feed?.id ?? `orbicast:${camera.code}`;
}

function CameraCard({ camera }: { camera: PhoneCamera }) {
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  return (
    <div class="phone-camera" data-code={camera.code} data-status={camera.status}>
      <CameraVideo stream={camera.stream} code={camera.code} />
      <div class="phone-camera-body">
        <strong>{L('Kamera HP', 'Phone camera')} {camera.code}</strong>
        <span class="status-dot" data-status={camera.status === 'connected' ? 'live' : 'connecting'}>
          {STATUS[camera.status][en() ? 1 : 0]}
        </span>
        <div class="phone-camera-actions">
          <button
            class="save-feed"
            disabled={busy || !!camera.savedFeed}
            onClick={async () => {
              setBusy(true);
              setMessage(L('Menyimpan…', 'Saving…'));
              try {
                camera.savedFeed = await saveAsFeed(camera);
                setMessage(L('Disimpan sebagai feed kamera.', 'Saved as a camera feed.'));
                changed();
              } catch (error) {
                setMessage(String((error as Error).message));
              } finally {
                setBusy(false);
              }
            }}
          >
            {camera.savedFeed ? L('Tersimpan', 'Saved') : L('Simpan sebagai feed', 'Save as feed')}
          </button>
          <button class="remove-camera" onClick={() => stopReceiving(camera.code)}>
            {L('Putuskan', 'Disconnect')}
          </button>
        </div>
        {message && <p class="muted">{message}</p>}
      </div>
    </div>
  );
}

function QrTile({ src, label, link, id }: { src: string; label: string; link: string; id: string }) {
  return (
    <figure class="phone-qr" id={id}>
      <img src={src} alt={label} width={180} height={180} />
      <figcaption>
        <strong>{label}</strong>
        <a href={link} target="_blank" rel="noopener">{link}</a>
      </figcaption>
    </figure>
  );
}

export function PhoneCameraPanel({ onClose }: { onClose: () => void }) {
  const list = useCameras();
  const [pairing, setPairing] = useState<PairingReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const create = async () => {
    setBusy(true);
    setError('');
    try {
      const response = await fetch('/media/orbicast/session', { method: 'POST', headers: jsonHeaders(), credentials: 'same-origin' });
      const body = (await response.json()) as PairingReply;
      if (!response.ok || !body.ok) throw new Error(body.message ?? `${response.status}`);
      setPairing(body);
      startReceiving(body);
    } catch (failure) {
      setError(L('Kode pairing tidak dapat dibuat: ', 'No pairing code could be made: ') + String((failure as Error).message));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="phone-camera-panel panel" role="dialog" id="phone-camera-panel">
      <header>
        <h2>{L('Kamera HP (Orbicast)', 'Phone camera (Orbicast)')}</h2>
        <button onClick={onClose}>{L('Tutup', 'Close')}</button>
      </header>
      <p class="muted">
        {L('Pindai kode QR dengan kamera ponsel yang memakai Wi-Fi yang sama. Pertama kali, pasang dulu sertifikat Vesperon di ponsel (kode QR kedua atau ketiga).',
          'Scan the QR code with the camera of a phone on the same Wi-Fi. The first time, install the Vesperon certificate on the phone (second or third QR code).')}
      </p>
      <button class="active" id="create-pairing" disabled={busy} onClick={create}>
        {busy ? L('Membuat kode…', 'Making a code…') : L('Tambah kamera HP', 'Add phone camera')}
      </button>
      {error && <p class="warning-line">{error}</p>}
      {pairing && (
        <div class="phone-pairing" data-code={pairing.code}>
          <p>
            {L('Kode pairing', 'Pairing code')}: <strong id="pairing-code">{pairing.code}</strong>
          </p>
          <div class="phone-qrs">
            <QrTile id="pairing-qr" src={pairing.qr_url} label={L('Buka kamera HP', 'Open the phone camera')} link={pairing.url} />
            <QrTile id="certificate-android-qr" src={pairing.certificate_android_qr_url} label={L('Sertifikat Android', 'Android certificate')} link={pairing.certificate_android_url} />
            <QrTile id="certificate-ios-qr" src={pairing.certificate_ios_qr_url} label={L('Sertifikat iPhone', 'iPhone certificate')} link={pairing.certificate_ios_url} />
          </div>
        </div>
      )}
      <div class="phone-cameras">
        {[...list].reverse().map((camera) => (
          <CameraCard key={camera.code} camera={camera} />
        ))}
      </div>
    </div>
  );
}
