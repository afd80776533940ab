// The client side of the live relay. Every page that shows or drives the live state uses one
// LiveLink: Socket.IO first (trusted through the session cookie or the output token), and the
// HTTP fallback "/output-state" — polled about once a second — whenever the socket cannot connect
// or drops. Polling stops as soon as the socket is back.
import { io, type Socket } from 'socket.io-client';
import { isLiveState, type LiveState, type RemoteCommand } from './state';
import { jsonHeaders } from '../lib/api';

export type LinkStatus = 'connecting' | 'live' | 'polling' | 'offline';

export interface LiveLinkOptions {
  token?: string | null;
  /** "studio" for the Studio page: the relay sends the control API's commands to it. */
  role?: 'studio';
  onState?: (state: LiveState) => void;
  onCommand?: (command: RemoteCommand) => void;
  onStatus?: (status: LinkStatus) => void;
  /**
   * Called once, after the first connection, when this page knows what is on air: the relay
   * replayed a state, or the saved state was fetched (null when there is none or it could not be
   * read). A page may publish a first state of its own only from then on.
   */
  onSynced?: (state: LiveState | null) => void;
  /** Poll "/output-state" while the socket is down (outputs; the Studio only writes). */
  poll?: boolean;
  pollMs?: number;
  /** How long to wait for the first socket connection before polling. */
  connectGraceMs?: number;
}

export class LiveLink {
  status: LinkStatus = 'connecting';
  private readonly socket: Socket;
  private readonly options: LiveLinkOptions;
  private pollTimer = 0;
  private graceTimer = 0;
  private seedTimer = 0;
  private lastUpdatedAt = 0;
  private lastState: LiveState | null = null;
  private seeded = false;
  private closed = false;
  private postInFlight = false;
  private pendingPost: LiveState | null = null;

  constructor(options: LiveLinkOptions) {
    this.options = options;
    const auth = { ...(options.token ? { token: options.token } : {}), ...(options.role ? { role: options.role } : {}) };
    this.socket = io({
      path: '/socket.io/',
      auth,
      query: options.token ? { token: options.token } : {},
      reconnection: true,
      reconnectionDelay: 500,
      reconnectionDelayMax: 3000,
      timeout: 4000,
    });
    this.socket.on('connect', () => {
      window.clearTimeout(this.graceTimer);
      this.stopPolling();
      this.setStatus('live');
      // The relay replays only what it saw since the server started; after a restart the saved
      // state is the current picture.
      if (!this.seeded) {
        this.seeded = true;
        this.seedTimer = window.setTimeout(() => void this.seed(), 400);
      }
    });
    this.socket.on('disconnect', () => this.socketDown());
    this.socket.on('connect_error', () => this.socketDown());
    this.socket.on('vesperon_live_state', (state: unknown) => this.receive(state));
    this.socket.on('vesperon_remote_command', (command: unknown) => {
      if (command && typeof command === 'object' && typeof (command as { action?: unknown }).action === 'string') {
        options.onCommand?.(command as RemoteCommand);
      }
    });
    this.graceTimer = window.setTimeout(() => {
      if (!this.socket.connected) this.socketDown();
    }, options.connectGraceMs ?? 2000);
  }

  private async seed(): Promise<void> {
    this.seedTimer = 0;
    if (this.lastUpdatedAt === 0) await this.fetchOnce();
    if (!this.closed) this.options.onSynced?.(this.lastState);
  }

  /** True while the socket is connected (sent commands reach the Studio). */
  get connected(): boolean {
    return !this.closed && this.socket.connected;
  }

  /**
   * Ends this link for good: timers stop, the socket closes and no later event, answer or
   * disconnect starts polling or calls back again. Pages call it when they go away.
   */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    window.clearTimeout(this.graceTimer);
    window.clearTimeout(this.seedTimer);
    this.stopPolling();
    this.socket.removeAllListeners();
    this.socket.close();
  }

  private setStatus(status: LinkStatus): void {
    if (this.closed || this.status === status) return;
    this.status = status;
    this.options.onStatus?.(status);
  }

  private socketDown(): void {
    if (this.closed || this.socket.connected) return;
    if (this.options.poll) this.startPolling();
    else this.setStatus('offline');
  }

  private receive(value: unknown): void {
    if (this.closed || !isLiveState(value)) return;
    // Socket and polling may both deliver a state; draw each one once and never go back in time.
    if (value.updatedAt < this.lastUpdatedAt) return;
    if (value.updatedAt === this.lastUpdatedAt && this.lastUpdatedAt !== 0) return;
    this.lastUpdatedAt = value.updatedAt;
    this.lastState = value;
    this.options.onState?.(value);
  }

  private url(): string {
    return this.options.token ? `/output-state?token=${encodeURIComponent(this.options.token)}` : '/output-state';
  }

  /** Fetches the saved state once; false when the server could not be asked. */
  private async fetchOnce(): Promise<boolean> {
    try {
      const response = await fetch(this.url(), { headers: jsonHeaders(), credentials: 'same-origin', cache: 'no-store' });
      if (response.ok) this.receive(await response.json());
      return response.ok;
    } catch {
      return false;
    }
  }

  private startPolling(): void {
    if (this.closed || this.pollTimer) return;
    this.setStatus('polling');
    const tick = async () => {
      const ok = await this.fetchOnce();
      if (this.pollTimer && !this.socket.connected) this.setStatus(ok ? 'polling' : 'offline');
    };
    void tick();
    this.pollTimer = window.setInterval(tick, this.options.pollMs ?? 1000);
  }

  private stopPolling(): void {
    if (!this.pollTimer) return;
    window.clearInterval(this.pollTimer);
    this.pollTimer = 0;
  }

  /**
   * Publishes a new live state: to the relay (when connected) and to "/output-state", so outputs
   * that poll — and outputs opened after a restart — get it too. Saves are sent one at a time;
   * while one is in flight only the newest waiting state is kept.
   */
  publish(state: LiveState): void {
    if (this.closed) return;
    this.lastState = state;
    this.lastUpdatedAt = Math.max(this.lastUpdatedAt, state.updatedAt);
    if (this.socket.connected) this.socket.emit('vesperon_live_state', state);
    this.pendingPost = state;
    void this.flushPost();
  }

  private async flushPost(): Promise<void> {
    if (this.postInFlight || !this.pendingPost) return;
    const state = this.pendingPost;
    this.pendingPost = null;
    this.postInFlight = true;
    try {
      await fetch(this.url(), {
        method: 'POST',
        headers: { ...jsonHeaders(), 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify(state),
      });
    } catch {
      // The next change saves again; the relay already carried this one when it was connected.
    } finally {
      this.postInFlight = false;
      if (this.pendingPost) void this.flushPost();
    }
  }

  sendCommand(command: RemoteCommand): boolean {
    if (!this.connected) return false;
    this.socket.emit('vesperon_remote_command', command);
    return true;
  }
}
