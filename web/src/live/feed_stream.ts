/**
 * Live camera pictures from the page that owns the camera (the Studio, or a phone's receiver) to the
 * pages that show them (projector, stage, share, preview), peer to peer over WebRTC. Only the
 * negotiation passes through the server, as "vesperon_feed_stream_signal" events that the relay
 * forwards to every other connection of the same user; no picture ever goes through the server.
 *
 * API (stable; other pages build on it):
 *
 *   const hub = new FeedStreamHub({ token });        // token: the output token on output pages
 *   hub.publish(feedId, mediaStream);                // sender: offer this stream under a feed id
 *   hub.unpublish(feedId);                           // sender: stop offering it (viewers get null)
 *   const stop = hub.watch(feedId, (stream) => …);   // viewer: the stream, or null while there is none
 *   stop();                                          // viewer: no longer interested
 *   hub.close();                                     // the page goes away
 *
 * A viewer keeps asking ("request") until some sender offers the feed, and asks again by itself
 * whenever its connection fails or the sender says "close" — so an output that reloads, a Studio that
 * reloads and publishes again, and a sender that starts after the viewer all end with a picture
 * without anybody calling anything. A watch of a feed this hub publishes itself gets the local stream.
 *
 * Signals: { type: "request" | "offer" | "answer" | "candidate" | "close", clientId: <sender of the
 * signal>, to?: <the one peer it is meant for>, feedId, sdp?, candidate? }. Each hub has its own
 * clientId for the life of the page; signals addressed to someone else are ignored.
 */
import { io, type Socket } from 'socket.io-client';

export const FEED_SIGNAL_EVENT = 'vesperon_feed_stream_signal';

type SignalType = 'request' | 'offer' | 'answer' | 'candidate' | 'close';

interface Signal {
  type: SignalType;
  clientId: string;
  to?: string;
  feedId: string;
  sdp?: RTCSessionDescriptionInit;
  candidate?: RTCIceCandidateInit | null;
  /** On "close" from a sender: "available" announces that it offers the feed (now), anything else that it stopped. */
  reason?: 'available';
}

export interface FeedStreamOptions {
  /** Output token (pages opened by token); signed-in pages leave it out. */
  token?: string | null;
  /** An existing Socket.IO connection to use instead of one of the hub's own. */
  socket?: Socket;
  /** First and longest pause between a viewer's requests, in milliseconds. */
  retryMs?: number;
  maxRetryMs?: number;
}

/** One peer connection: a published feed sent to one viewer, or a watched feed from one sender. */
interface Link {
  pc: RTCPeerConnection;
  peer: string;
  feedId: string;
  /** Candidates that came before the remote description. */
  pending: RTCIceCandidateInit[];
  lostTimer: number;
}

interface Watch {
  feedId: string;
  listeners: Set<(stream: MediaStream | null) => void>;
  stream: MediaStream | null;
  link: Link | null;
  retryTimer: number;
  delay: number;
}

function newClientId(): string {
  const random = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Math.random()}`.slice(2);
  return `feed-client-${random}`;
}

export class FeedStreamHub {
  readonly clientId = newClientId();
  private readonly socket: Socket;
  private readonly ownSocket: boolean;
  private readonly retryMs: number;
  private readonly maxRetryMs: number;
  private readonly published = new Map<string, MediaStream>();
  /** Sender side: one link per (feed, viewer). */
  private readonly outgoing = new Map<string, Link>();
  private readonly watches = new Map<string, Watch>();
  private closed = false;
  private readonly onPageHide = () => this.close();

  constructor(options: FeedStreamOptions = {}) {
    this.retryMs = options.retryMs ?? 1000;
    this.maxRetryMs = options.maxRetryMs ?? 8000;
    this.ownSocket = !options.socket;
    this.socket =
      options.socket ??
      io({
        path: '/socket.io/',
        auth: options.token ? { token: options.token } : {},
        query: options.token ? { token: options.token } : {},
        reconnection: true,
        reconnectionDelay: 500,
        reconnectionDelayMax: 3000,
      });
    this.socket.on(FEED_SIGNAL_EVENT, (signal: unknown) => this.receive(signal));
    // After a reconnection the other side may have changed: viewers without a picture ask again,
    // senders announce what they offer so that waiting viewers ask at once.
    this.socket.on('connect', () => {
      for (const watch of this.watches.values()) if (!watch.link) this.request(watch, true);
      for (const feedId of this.published.keys()) this.announce(feedId);
    });
    window.addEventListener('pagehide', this.onPageHide);
  }

  /** Offers `stream` under `feedId`; a stream already published under it is replaced. */
  publish(feedId: string, stream: MediaStream): void {
    if (this.closed) return;
    const before = this.published.get(feedId);
    if (before === stream) return;
    this.published.set(feedId, stream);
    // Viewers of the old stream get the new one through a fresh negotiation.
    if (before) this.dropOutgoing(feedId, true);
    this.announce(feedId);
    const watch = this.watches.get(feedId);
    if (watch) this.deliver(watch, stream);
  }

  /** Stops offering `feedId`: every viewer of it is told and gets null. */
  unpublish(feedId: string): void {
    if (!this.published.delete(feedId)) return;
    this.dropOutgoing(feedId, true);
    const watch = this.watches.get(feedId);
    if (watch) this.deliver(watch, null);
  }

  /** The streams this hub publishes. */
  publishedFeeds(): string[] {
    return [...this.published.keys()];
  }

  /**
   * Calls `onStream` with the feed's stream whenever one arrives, and with null when it is lost (the
   * hub then asks again by itself). Returns the function that ends the watch.
   */
  watch(feedId: string, onStream: (stream: MediaStream | null) => void): () => void {
    let watch = this.watches.get(feedId);
    if (!watch) {
      watch = { feedId, listeners: new Set(), stream: null, link: null, retryTimer: 0, delay: this.retryMs };
      this.watches.set(feedId, watch);
    }
    watch.listeners.add(onStream);
    const local = this.published.get(feedId);
    if (local) this.deliver(watch, local);
    else if (watch.stream) onStream(watch.stream);
    else if (!watch.link && !watch.retryTimer) this.request(watch, true);
    const current = watch;
    return () => {
      current.listeners.delete(onStream);
      if (current.listeners.size > 0 || this.watches.get(feedId) !== current) return;
      this.watches.delete(feedId);
      window.clearTimeout(current.retryTimer);
      if (current.link) this.endLink(current.link, true);
    };
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    window.removeEventListener('pagehide', this.onPageHide);
    for (const feedId of [...this.published.keys()]) this.dropOutgoing(feedId, true);
    this.published.clear();
    for (const watch of this.watches.values()) {
      window.clearTimeout(watch.retryTimer);
      if (watch.link) this.endLink(watch.link, true);
    }
    this.watches.clear();
    this.socket.off(FEED_SIGNAL_EVENT);
    if (this.ownSocket) this.socket.close();
  }

  /** Tells waiting viewers that this hub offers the feed, so they ask now instead of at their next retry. */
  private announce(feedId: string): void {
    this.send({ type: 'close', reason: 'available', feedId, clientId: this.clientId });
  }

  private send(signal: Signal): void {
    if (this.socket.connected) this.socket.emit(FEED_SIGNAL_EVENT, signal);
  }

  private deliver(watch: Watch, stream: MediaStream | null): void {
    watch.stream = stream;
    for (const listener of [...watch.listeners]) listener(stream);
  }

  /** Asks every sender for the feed, now or after the current back-off, until a picture comes. */
  private request(watch: Watch, now = false): void {
    window.clearTimeout(watch.retryTimer);
    const ask = () => {
      watch.retryTimer = 0;
      if (this.closed || this.watches.get(watch.feedId) !== watch || watch.link || this.published.has(watch.feedId)) return;
      this.send({ type: 'request', feedId: watch.feedId, clientId: this.clientId });
      watch.delay = Math.min(this.maxRetryMs, watch.delay * 1.6);
      watch.retryTimer = window.setTimeout(ask, watch.delay);
    };
    if (now) ask();
    else watch.retryTimer = window.setTimeout(ask, watch.delay);
  }

  private receive(value: unknown): void {
    if (this.closed || !value || typeof value !== 'object') return;
    const signal = value as Signal;
    if (typeof signal.feedId !== 'string' || typeof signal.clientId !== 'string' || signal.clientId === this.clientId) return;
    if (signal.to !== undefined && signal.to !== this.clientId) return;
    switch (signal.type) {
      case 'request':
        return void this.offer(signal.feedId, signal.clientId);
      case 'offer':
        return void this.answer(signal);
      case 'answer':
        return void this.accept(signal);
      case 'candidate':
        return void this.addCandidate(signal);
      case 'close':
        return this.peerClosed(signal);
    }
  }

  // ---- sender side ----------------------------------------------------------------------------

  private async offer(feedId: string, viewer: string): Promise<void> {
    const stream = this.published.get(feedId);
    if (!stream) return;
    const key = `${feedId}\n${viewer}`;
    const old = this.outgoing.get(key);
    if (old) this.endLink(old, false);
    const link = this.newLink(viewer, feedId);
    this.outgoing.set(key, link);
    for (const track of stream.getTracks()) link.pc.addTrack(track, stream);
    try {
      const offer = await link.pc.createOffer();
      await link.pc.setLocalDescription(offer);
      if (this.outgoing.get(key) !== link) return;
      this.send({ type: 'offer', feedId, clientId: this.clientId, to: viewer, sdp: link.pc.localDescription?.toJSON() });
    } catch {
      this.endLink(link, true);
    }
  }

  private async accept(signal: Signal): Promise<void> {
    const link = this.outgoing.get(`${signal.feedId}\n${signal.clientId}`);
    if (!link || !signal.sdp) return;
    try {
      await link.pc.setRemoteDescription(signal.sdp);
      await this.flushCandidates(link);
    } catch {
      this.endLink(link, true);
    }
  }

  private dropOutgoing(feedId: string, tell: boolean): void {
    for (const link of [...this.outgoing.values()]) if (link.feedId === feedId) this.endLink(link, false);
    if (tell) this.send({ type: 'close', feedId, clientId: this.clientId });
  }

  // ---- viewer side ----------------------------------------------------------------------------

  private async answer(signal: Signal): Promise<void> {
    const watch = this.watches.get(signal.feedId);
    if (!watch || !signal.sdp || this.published.has(signal.feedId)) return;
    // A second sender answering the same request: the first offer wins while it is alive.
    if (watch.link && watch.link.peer !== signal.clientId && watch.link.pc.connectionState !== 'failed') return;
    if (watch.link) this.endLink(watch.link, false);
    const link = this.newLink(signal.clientId, signal.feedId);
    watch.link = link;
    window.clearTimeout(watch.retryTimer);
    watch.retryTimer = 0;
    link.pc.ontrack = (event) => {
      const stream = event.streams[0] ?? new MediaStream([event.track]);
      if (watch.link === link) this.deliver(watch, stream);
    };
    try {
      await link.pc.setRemoteDescription(signal.sdp);
      await this.flushCandidates(link);
      const answer = await link.pc.createAnswer();
      await link.pc.setLocalDescription(answer);
      this.send({ type: 'answer', feedId: signal.feedId, clientId: this.clientId, to: signal.clientId, sdp: link.pc.localDescription?.toJSON() });
    } catch {
      this.lost(watch, link);
    }
  }

  /** The viewer's link is gone: no picture, and ask again with back-off. */
  private lost(watch: Watch, link: Link): void {
    if (watch.link !== link) return;
    this.endLink(link, false);
    watch.link = null;
    if (watch.stream) this.deliver(watch, null);
    this.request(watch);
  }

  private peerClosed(signal: Signal): void {
    // Sender side: a viewer left.
    const outgoing = this.outgoing.get(`${signal.feedId}\n${signal.clientId}`);
    if (outgoing) this.endLink(outgoing, false);
    // Viewer side: a sender stopped offering the feed, or (re)started; ask at once unless a working
    // link already brings the picture.
    const watch = this.watches.get(signal.feedId);
    if (!watch || this.published.has(signal.feedId)) return;
    const link = watch.link;
    const working = link !== null && (link.pc.connectionState === 'connected' || link.pc.connectionState === 'connecting');
    if (signal.reason === 'available' && working) return;
    if (link && signal.reason !== 'available' && link.peer !== signal.clientId) return;
    if (link) this.lost(watch, link);
    watch.delay = this.retryMs;
    this.request(watch, true);
  }

  // ---- both sides -----------------------------------------------------------------------------

  private newLink(peer: string, feedId: string): Link {
    // Pages meet on the church's own network: host candidates are enough, and no outside server is asked.
    const pc = new RTCPeerConnection({ iceServers: [] });
    const link: Link = { pc, peer, feedId, pending: [], lostTimer: 0 };
    pc.onicecandidate = (event) => {
      this.send({ type: 'candidate', feedId, clientId: this.clientId, to: peer, candidate: event.candidate ? event.candidate.toJSON() : null });
    };
    pc.onconnectionstatechange = () => {
      const state = pc.connectionState;
      window.clearTimeout(link.lostTimer);
      if (state === 'failed' || state === 'closed') this.linkDown(link);
      // "disconnected" often heals by itself within a few seconds; give it that long.
      else if (state === 'disconnected') link.lostTimer = window.setTimeout(() => this.linkDown(link), 4000);
      else if (state === 'connected') {
        const watch = this.watches.get(feedId);
        if (watch && watch.link === link) watch.delay = this.retryMs;
      }
    };
    return link;
  }

  private linkDown(link: Link): void {
    const watch = this.watches.get(link.feedId);
    if (watch && watch.link === link) return this.lost(watch, link);
    const key = `${link.feedId}\n${link.peer}`;
    if (this.outgoing.get(key) === link) this.endLink(link, false);
  }

  private endLink(link: Link, tell: boolean): void {
    window.clearTimeout(link.lostTimer);
    link.pc.onconnectionstatechange = null;
    link.pc.onicecandidate = null;
    link.pc.ontrack = null;
    link.pc.close();
    const key = `${link.feedId}\n${link.peer}`;
    if (this.outgoing.get(key) === link) this.outgoing.delete(key);
    const watch = this.watches.get(link.feedId);
    if (watch && watch.link === link) watch.link = null;
    if (tell) this.send({ type: 'close', feedId: link.feedId, clientId: this.clientId, to: link.peer });
  }

  private linkFor(signal: Signal): Link | null {
    const outgoing = this.outgoing.get(`${signal.feedId}\n${signal.clientId}`);
    if (outgoing) return outgoing;
    const watch = this.watches.get(signal.feedId);
    return watch?.link && watch.link.peer === signal.clientId ? watch.link : null;
  }

  private async addCandidate(signal: Signal): Promise<void> {
    const link = this.linkFor(signal);
    if (!link || !signal.candidate) return;
    if (!link.pc.remoteDescription) {
      link.pending.push(signal.candidate);
      return;
    }
    await link.pc.addIceCandidate(signal.candidate).catch(() => undefined);
  }

  private async flushCandidates(link: Link): Promise<void> {
    const pending = link.pending.splice(0);
    for (const candidate of pending) await link.pc.addIceCandidate(candidate).catch(() => undefined);
  }
}
