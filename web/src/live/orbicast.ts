// Orbicast signalling: how a phone camera and the Studio exchange their WebRTC offer and answer.
// Two paths carry the same messages: the relay's pairing room ("orbicast_join" / "orbicast_signal")
// and the HTTP mailbox "/media/orbicast/<code>/signal", which both sides poll. Both need the code and
// its pairing key; the phone (camera) uses the socket when it connects and the mailbox otherwise, the
// Studio (receiver) listens on both and answers on the path the offer came by.
//
// Messages: {receiverReady: true, receiver} (a Studio page is listening: send an offer),
// {type: "offer", id, sdp} from the camera, {type: "answer", id, sdp, receiver} from the Studio. ICE candidates travel inside the SDP:
// each side waits for its candidates (local network, no STUN), so one message each way is enough and
// the mailbox needs no fast polling.
import { io, type Socket } from 'socket.io-client';
import { jsonHeaders } from '../lib/api';

export type OrbicastRole = 'camera' | 'receiver';
export type SignalPath = 'socket' | 'http';

export interface OrbicastSignal {
  receiverReady?: boolean;
  /** The Studio page that sent a ready announcement or an answer (one id per page load). */
  receiver?: string;
  type?: 'offer' | 'answer' | 'bye';
  id?: string;
  sdp?: string;
}

export interface SignalHandlers {
  onSignal: (signal: OrbicastSignal, path: SignalPath) => void;
  /** The other side joined the socket room. */
  onPeer?: (role: OrbicastRole) => void;
  onPath?: (socketUp: boolean) => void;
}

const MAILBOX_POLL_MS = 800;
const SOCKET_GRACE_MS = 2500;

function mailboxUrl(code: string, key: string, role: OrbicastRole, token?: string): string {
  const query = new URLSearchParams({ role, key });
  if (token) query.set('token', token);
  return `/media/orbicast/${encodeURIComponent(code)}/signal?${query.toString()}`;
}

/** One side of a pairing: the socket room plus the mailbox, with sending on a chosen path. */
export class OrbicastChannel {
  readonly code: string;
  readonly role: OrbicastRole;
  private readonly key: string;
  private readonly token?: string;
  private readonly handlers: SignalHandlers;
  private readonly socket: Socket;
  private pollTimer = 0;
  private polling = false;
  private closed = false;
  private graceTimer = 0;
  /** The receiver always polls; the camera only while its socket is down. */
  private readonly alwaysPoll: boolean;

  constructor(code: string, key: string, role: OrbicastRole, handlers: SignalHandlers, token?: string) {
    this.code = code;
    this.key = key;
    this.role = role;
    this.token = token;
    this.handlers = handlers;
    this.alwaysPoll = role === 'receiver';
    this.socket = io({
      path: '/socket.io/',
      auth: token ? { token } : {},
      query: token ? { token } : {},
      reconnection: true,
      reconnectionDelay: 500,
      reconnectionDelayMax: 3000,
      timeout: 4000,
    });
    this.socket.on('connect', () => {
      window.clearTimeout(this.graceTimer);
      this.socket.emit('orbicast_join', { code, role, key });
      if (!this.alwaysPoll) this.stopPolling();
      handlers.onPath?.(true);
    });
    const down = () => {
      if (this.closed) return;
      handlers.onPath?.(false);
      this.startPolling();
    };
    this.socket.on('disconnect', down);
    this.socket.on('connect_error', down);
    this.socket.on('orbicast_signal', (message: unknown) => {
      const signal = (message as { signal?: unknown } | null)?.signal;
      if (signal && typeof signal === 'object') handlers.onSignal(signal as OrbicastSignal, 'socket');
    });
    this.socket.on('orbicast_peer', (message: unknown) => {
      const role = (message as { role?: unknown } | null)?.role;
      if (role === 'camera' || role === 'receiver') handlers.onPeer?.(role);
    });
    if (this.alwaysPoll) this.startPolling();
    else this.graceTimer = window.setTimeout(() => !this.socket.connected && down(), SOCKET_GRACE_MS);
  }

  get socketUp(): boolean {
    return this.socket.connected;
  }

  /** Sends on `path`, or on the socket when it is up and the mailbox otherwise. */
  async send(signal: OrbicastSignal, path?: SignalPath): Promise<void> {
    const viaSocket = path ? path === 'socket' : this.socket.connected;
    if (viaSocket) {
      this.socket.emit('orbicast_signal', { code: this.code, key: this.key, signal });
      return;
    }
    const response = await fetch(mailboxUrl(this.code, this.key, this.role, this.token), {
      method: 'POST',
      headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify({ signal }),
    });
    if (!response.ok) throw new Error(`mailbox ${response.status}`);
  }

  /** Sends on both paths (the receiver's ready announcement, when it does not know the camera's path). */
  async sendEverywhere(signal: OrbicastSignal): Promise<void> {
    if (this.socket.connected) await this.send(signal, 'socket');
    await this.send(signal, 'http').catch(() => undefined);
  }

  close(): void {
    this.closed = true;
    window.clearTimeout(this.graceTimer);
    this.stopPolling();
    this.socket.close();
  }

  private startPolling(): void {
    if (this.polling || this.closed) return;
    this.polling = true;
    const tick = async () => {
      if (!this.polling) return;
      try {
        const response = await fetch(mailboxUrl(this.code, this.key, this.role, this.token), {
          headers: jsonHeaders(),
          credentials: 'same-origin',
          cache: 'no-store',
        });
        const body = (await response.json()) as { ok?: boolean; signals?: unknown[] };
        for (const signal of Array.isArray(body.signals) ? body.signals : []) {
          if (signal && typeof signal === 'object') this.handlers.onSignal(signal as OrbicastSignal, 'http');
        }
      } catch {
        // Wi-Fi gone for a moment: the next tick tries again.
      }
      if (this.polling) this.pollTimer = window.setTimeout(tick, MAILBOX_POLL_MS);
    };
    void tick();
  }

  private stopPolling(): void {
    this.polling = false;
    window.clearTimeout(this.pollTimer);
  }
}

/** Resolves once the connection has gathered its candidates (or after `limitMs`): the SDP is then whole. */
export function gatheringDone(pc: RTCPeerConnection, limitMs = 2000): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = window.setTimeout(finish, limitMs);
    function finish() {
      window.clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    }
    function check() {
      if (pc.iceGatheringState === 'complete') finish();
    }
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export function newSignalId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

/** Local network only: host candidates, no outside servers. */
export const ORBICAST_RTC_CONFIG: RTCConfiguration = { iceServers: [] };
