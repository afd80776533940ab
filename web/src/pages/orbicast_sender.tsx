// The phone's camera page, opened from the pairing QR code over the phone server's HTTPS: camera
// (rear first, switchable, three sizes), own preview, WebRTC to the Studio over the relay or the
// HTTP mailbox, reconnection after Wi-Fi drops, and the screen kept awake where the browser allows.
import './orbicast_sender.css';
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { boot } from '../lib/boot';
import type { BaseContext } from '../lib/context';
import { appRoot } from '../lib/context';
import { gatheringDone, newSignalId, OrbicastChannel, ORBICAST_RTC_CONFIG, type OrbicastSignal } from '../live/orbicast';

interface SenderContext extends BaseContext {
  pairing_code?: string;
  pairing_valid?: boolean;
  pairing_key_valid?: boolean;
  certificate_android_url?: string;
  certificate_ios_url?: string;
}

const context = boot<SenderContext>();
const en = context.active_language === 'en';
const L = (id: string, english: string) => (en ? english : id);

type Status = 'starting' | 'waiting' | 'connecting' | 'connected' | 'reconnecting' | 'error';
const STATUS_TEXT: Record<Status, string> = {
  starting: L('Menyalakan kamera…', 'Starting the camera…'),
  waiting: L('Menunggu Studio…', 'Waiting for the Studio…'),
  connecting: L('Menghubungkan ke Studio…', 'Connecting to the Studio…'),
  connected: L('Terhubung — gambar dikirim ke Studio', 'Connected — the picture is going to the Studio'),
  reconnecting: L('Koneksi terputus, menyambung lagi…', 'Connection lost, reconnecting…'),
  error: L('Kamera tidak dapat dipakai', 'The camera cannot be used'),
};

const SIZES = [
  { id: '480', width: 854, height: 480, label: '480p' },
  { id: '720', width: 1280, height: 720, label: '720p' },
  { id: '1080', width: 1920, height: 1080, label: '1080p' },
];

function CertificateHelp({ open }: { open: boolean }) {
  return (
    <details class="sender-help" open={open} id="certificate-help">
      <summary>{L('Peringatan keamanan atau kamera tidak muncul?', 'Security warning, or no camera?')}</summary>
      <p>
        {L(
          'Ponsel ini belum mempercayai sertifikat Vesperon. Pasang sertifikat sekali saja, lalu buka lagi kode QR dari Studio:',
          'This phone does not trust the Vesperon certificate yet. Install it once, then scan the QR code in the Studio again:',
        )}
      </p>
      <ol>
        <li>
          <strong>Android:</strong>{' '}
          <a href={context.certificate_android_url} id="certificate-android">
            {L('Unduh sertifikat', 'Download the certificate')}
          </a>
          {L(', buka Setelan → Keamanan → Enkripsi & kredensial → Instal sertifikat → Sertifikat CA, pilih berkas yang diunduh.',
            ', open Settings → Security → Encryption & credentials → Install a certificate → CA certificate, and choose the downloaded file.')}
        </li>
        <li>
          <strong>iPhone / iPad:</strong>{' '}
          <a href={context.certificate_ios_url} id="certificate-ios">
            {L('Unduh sertifikat', 'Download the certificate')}
          </a>
          {L(', buka Setelan → Profil Diunduh → Instal, lalu Setelan → Umum → Info → Pengaturan Kepercayaan Sertifikat dan nyalakan "Vesperon Local CA".',
            ', open Settings → Profile Downloaded → Install, then Settings → General → About → Certificate Trust Settings and turn on "Vesperon Local CA".')}
        </li>
      </ol>
      <p class="muted">{L('Ponsel dan komputer Studio harus memakai Wi-Fi yang sama.', 'The phone and the Studio computer must be on the same Wi-Fi.')}</p>
    </details>
  );
}

function Notice({ title, text }: { title: string; text: string }) {
  return (
    <main class="sender-notice" id="sender-notice">
      <h1>{title}</h1>
      <p>{text}</p>
    </main>
  );
}

// Keeps the screen on while the page is visible; browsers drop the lock when it is hidden.
function useWakeLock() {
  useEffect(() => {
    type Sentinel = { release: () => Promise<void> };
    const nav = navigator as Navigator & { wakeLock?: { request: (kind: 'screen') => Promise<Sentinel> } };
    let sentinel: Sentinel | null = null;
    const request = async () => {
      if (!nav.wakeLock || document.visibilityState !== 'visible') return;
      try {
        sentinel = await nav.wakeLock.request('screen');
      } catch {
        sentinel = null;  // refused (battery saver): the page works on without it
      }
    };
    void request();
    document.addEventListener('visibilitychange', request);
    return () => {
      document.removeEventListener('visibilitychange', request);
      void sentinel?.release();
    };
  }, []);
}

class CameraSender {
  private pc: RTCPeerConnection | null = null;
  private offerId = '';
  /** The Studio page that answered the current connection. */
  private receiverId = '';
  private offeredAt = 0;
  private stream: MediaStream | null = null;
  private retryTimer = 0;
  readonly channel: OrbicastChannel;
  private readonly onStatus: (status: Status) => void;
  private readonly onPath: (socket: boolean) => void;

  constructor(code: string, key: string, onStatus: (status: Status) => void, onPath: (socket: boolean) => void) {
    this.onStatus = onStatus;
    this.onPath = onPath;
    this.channel = new OrbicastChannel(code, key, 'camera', {
      onSignal: (signal) => void this.receive(signal),
      onPeer: (role) => role === 'receiver' && this.stream && void this.offer(),
      onPath: (up) => this.onPath(up),
    });
    window.addEventListener('online', () => this.reconnectSoon(300));
  }

  setStream(stream: MediaStream) {
    const first = !this.stream;
    this.stream = stream;
    const track = stream.getVideoTracks()[0];
    const sender = this.pc?.getSenders().find((candidate) => candidate.track?.kind === 'video');
    // A switched camera or size goes out on the same connection, without a new negotiation.
    if (sender && track && this.pc?.connectionState === 'connected') void sender.replaceTrack(track);
    else if (first || !this.pc) void this.offer();
  }

  private async receive(signal: OrbicastSignal) {
    if (signal.receiverReady === true) {
      // A Studio page that is not the one connected (it reloaded) gets an offer at once.
      const current = this.pc?.connectionState === 'connected' && signal.receiver === this.receiverId;
      // An offer just sent is still on its way: a second announcement of the same moment waits for it.
      const fresh = Date.now() - this.offeredAt < 2500 && this.pc?.connectionState !== 'failed';
      if (!current && !fresh && this.stream) void this.offer();
      return;
    }
    if (signal.type !== 'answer' || signal.id !== this.offerId || !this.pc || typeof signal.sdp !== 'string') return;
    if (this.pc.signalingState !== 'have-local-offer') return;
    try {
      await this.pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
      this.receiverId = signal.receiver ?? '';
    } catch {
      this.reconnectSoon(1000);
    }
  }

  private async offer() {
    if (!this.stream) return;
    window.clearTimeout(this.retryTimer);
    this.pc?.close();
    const pc = new RTCPeerConnection(ORBICAST_RTC_CONFIG);
    this.pc = pc;
    const id = newSignalId();
    this.offerId = id;
    this.offeredAt = Date.now();
    for (const track of this.stream.getVideoTracks()) pc.addTrack(track, this.stream);
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.connectionState === 'connected') this.onStatus('connected');
      if (pc.connectionState === 'failed') this.reconnectSoon(500);
      if (pc.connectionState === 'disconnected') {
        this.onStatus('reconnecting');
        this.reconnectSoon(3000);
      }
    };
    this.onStatus('connecting');
    try {
      await pc.setLocalDescription(await pc.createOffer());
      await gatheringDone(pc);
      if (this.pc !== pc) return;
      await this.channel.send({ type: 'offer', id, sdp: pc.localDescription?.sdp ?? '' });
      this.onStatus('waiting');
    } catch {
      this.reconnectSoon(2000);
    }
    // No answer within a while (the Studio is not open yet): offer again.
    this.retryTimer = window.setTimeout(() => {
      if (this.pc === pc && pc.connectionState !== 'connected') void this.offer();
    }, 8000);
  }

  private reconnectSoon(delay: number) {
    window.clearTimeout(this.retryTimer);
    this.retryTimer = window.setTimeout(() => {
      if (this.pc?.connectionState !== 'connected') void this.offer();
    }, delay);
  }
}

async function openCamera(facing: 'environment' | 'user', size: (typeof SIZES)[number]): Promise<MediaStream> {
  const video = { facingMode: { ideal: facing }, width: { ideal: size.width }, height: { ideal: size.height } };
  try {
    return await navigator.mediaDevices.getUserMedia({ video, audio: false });
  } catch (error) {
    // A phone whose camera cannot give that size still gives its own.
    if ((error as DOMException).name === 'OverconstrainedError') {
      return navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: facing } }, audio: false });
    }
    throw error;
  }
}

function Sender({ code, keyText }: { code: string; keyText: string }) {
  const preview = useRef<HTMLVideoElement>(null);
  const sender = useRef<CameraSender | null>(null);
  const [status, setStatus] = useState<Status>('starting');
  const [socketPath, setSocketPath] = useState(true);
  const [facing, setFacing] = useState<'environment' | 'user'>('environment');
  const [sizeId, setSizeId] = useState('720');
  const [problem, setProblem] = useState('');
  useWakeLock();

  useEffect(() => {
    sender.current = new CameraSender(code, keyText, setStatus, setSocketPath);
  }, []);

  useEffect(() => {
    let stopped = false;
    let opened: MediaStream | null = null;
    const size = SIZES.find((candidate) => candidate.id === sizeId) ?? SIZES[1];
    openCamera(facing, size)
      .then((stream) => {
        if (stopped) return stream.getTracks().forEach((track) => track.stop());
        opened = stream;
        setProblem('');
        if (preview.current) preview.current.srcObject = stream;
        sender.current?.setStream(stream);
      })
      .catch((error: DOMException) => {
        setStatus('error');
        setProblem(
          error.name === 'NotAllowedError'
            ? L('Izin kamera ditolak. Izinkan kamera untuk halaman ini di setelan browser, lalu muat ulang.',
                'Camera access was refused. Allow the camera for this page in the browser settings, then reload.')
            : L('Kamera tidak ditemukan atau sedang dipakai aplikasi lain.', 'No camera found, or another app is using it.'),
        );
      });
    return () => {
      stopped = true;
      // The old tracks stop once the new camera runs, so the picture never goes black in between.
      window.setTimeout(() => opened?.getTracks().forEach((track) => track.stop()), 1500);
    };
  }, [facing, sizeId]);

  return (
    <main class="sender">
      <header class="sender-bar">
        <strong>Orbicast</strong>
        <span class="sender-code">{code}</span>
        <span class="status-dot" data-status={status} id="sender-status">
          {STATUS_TEXT[status]}
        </span>
      </header>
      <video ref={preview} id="sender-preview" class="sender-preview" autoPlay muted playsInline />
      {problem && <p class="warning-line" id="sender-problem">{problem}</p>}
      {!socketPath && status !== 'error' && <p class="muted" id="sender-path">{L('Memakai jalur cadangan HTTP.', 'Using the HTTP fallback path.')}</p>}
      <div class="sender-controls">
        <button id="switch-camera" onClick={() => setFacing(facing === 'environment' ? 'user' : 'environment')}>
          {facing === 'environment' ? L('Ganti ke kamera depan', 'Switch to front camera') : L('Ganti ke kamera belakang', 'Switch to rear camera')}
        </button>
        <label>
          {L('Resolusi', 'Resolution')}{' '}
          <select id="resolution" value={sizeId} onChange={(event) => setSizeId((event.currentTarget as HTMLSelectElement).value)}>
            {SIZES.map((size) => (
              <option key={size.id} value={size.id}>{size.label}</option>
            ))}
          </select>
        </label>
      </div>
      <CertificateHelp open={status === 'error'} />
    </main>
  );
}

function Page() {
  const code = context.pairing_code ?? '';
  const keyText = new URLSearchParams(window.location.search).get('key') ?? '';
  if (!context.pairing_valid) {
    return <Notice title={L('Kode pairing tidak valid', 'Invalid pairing code')} text={L('Pindai lagi kode QR yang tampil di Studio.', 'Scan the QR code shown in the Studio again.')} />;
  }
  if (!context.pairing_key_valid || !keyText) {
    return (
      <Notice
        title={L('Pindai kode QR di Studio', 'Scan the QR code in the Studio')}
        text={L('Tautan ini tidak lengkap. Di Studio, pilih "Tambah kamera HP" lalu pindai kode QR yang tampil dengan kamera ponsel.',
          'This link is incomplete. In the Studio, choose "Add phone camera" and scan the QR code it shows with the phone camera.')}
      />
    );
  }
  if (!window.isSecureContext || !navigator.mediaDevices?.getUserMedia) {
    return (
      <main class="sender">
        <Notice title={L('Sambungan belum aman', 'The connection is not secure yet')} text={L('Browser hanya memberi akses kamera lewat sambungan aman (HTTPS) yang dipercaya.', 'Browsers give camera access only over a trusted secure (HTTPS) connection.')} />
        <CertificateHelp open />
      </main>
    );
  }
  return <Sender code={code} keyText={keyText} />;
}

render(<Page />, appRoot());
