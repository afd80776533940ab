// Plays the camera of a live state's `feed` inside one element of an output (or of the media page's
// test preview). Whatever the source does, the element never shows a broken picture: the picture is
// shown only while it is alive; when it drops the element fades out (the background shows through)
// and the player tries again by itself with a growing pause, and shows the picture again once it
// comes back.
//
//   MJPEG cameras and RTSP cameras (through the program's restream route): an <img>. A multipart
//     image that ends leaves the element without a picture (naturalWidth 0) and fires no event, so a
//     watchdog looks; for same-origin pictures it also samples pixels to notice a stream that stalls.
//   HLS cameras: a <video>, with the browser's own HLS where it has it, else hls.js.
//   Device and phone cameras: a <video> with the MediaStream of live/feed_stream.ts.
import type { FeedStreamHub } from './feed_stream';
import { type LiveFeed, withToken } from './state';

export interface FeedPlayerOptions {
  token?: string | null;
  /** The page's stream hub, made on first need (WebRTC feeds only). */
  hub?: () => FeedStreamHub;
  /** First and longest pause before trying a dropped source again, in milliseconds. */
  retryMs?: number;
  maxRetryMs?: number;
}

export type FeedPlayState = 'off' | 'waiting' | 'live';

const WATCH_MS = 500;
const STALL_MS = 6000;
const VIDEO_STALL_MS = 3000;

/** Where a feed's picture comes from. */
export function feedKind(feed: LiveFeed): 'image' | 'hls' | 'webrtc' | 'none' {
  if (feed.type === 'ip_camera') {
    const protocol = feed.protocol ?? '';
    if (protocol === 'mjpeg' || protocol === 'rtsp') return feed.url ? 'image' : 'none';
    if (protocol === 'hls') return feed.url ? 'hls' : 'none';
    return 'webrtc';
  }
  return feed.type === 'legacy' ? 'none' : 'webrtc';
}

/** The restream route of an RTSP camera feed (MJPEG over HTTP, made by the program). */
export function restreamUrl(feedId: string): string {
  return `/media/feed/${encodeURIComponent(feedId)}/restream`;
}

function feedKey(feed: LiveFeed | null): string {
  return feed ? `${feed.id}|${feed.type}|${feed.protocol ?? ''}|${feed.url ?? ''}` : '';
}

interface Source {
  element: HTMLElement;
  stop(): void;
}

export class FeedPlayer {
  readonly host: HTMLElement;
  private readonly options: FeedPlayerOptions;
  private key = '';
  private source: Source | null = null;
  private generation = 0;

  constructor(host: HTMLElement, options: FeedPlayerOptions = {}) {
    this.host = host;
    this.options = options;
    host.classList.add('feed-player');
    this.setState('off');
  }

  /** Shows `feed` (null: nothing). The same camera again keeps playing; only its placement changes. */
  show(feed: LiveFeed | null): void {
    if (feed) this.place(feed);
    const key = feedKey(feed);
    if (key === this.key) return;
    this.key = key;
    this.stopSource();
    if (!feed) return this.setState('off');
    this.setState('waiting');
    const kind = feedKind(feed);
    const generation = ++this.generation;
    if (kind === 'image') this.source = this.imageSource(feed, generation);
    else if (kind === 'hls') this.source = this.hlsSource(feed, generation);
    else if (kind === 'webrtc') this.source = this.streamSource(feed);
  }

  destroy(): void {
    this.key = '';
    this.stopSource();
    this.setState('off');
  }

  get state(): FeedPlayState {
    return (this.host.dataset.feedState as FeedPlayState) ?? 'off';
  }

  private setState(state: FeedPlayState): void {
    this.host.dataset.feedState = state;
    this.host.classList.toggle('feed-live', state === 'live');
  }

  private place(feed: LiveFeed): void {
    const flipX = feed.flip_horizontal ? -1 : 1;
    const flipY = feed.flip_vertical ? -1 : 1;
    this.host.style.setProperty('--feed-transform', `rotate(${feed.rotation || 0}deg) scale(${flipX}, ${flipY})`);
    this.host.dataset.fit = feed.fit;
  }

  private stopSource(): void {
    this.generation++;
    this.source?.stop();
    this.source?.element.remove();
    this.source = null;
  }

  private backoff(): { next(): number; reset(): void } {
    const first = this.options.retryMs ?? 1000;
    const longest = this.options.maxRetryMs ?? 8000;
    let delay = first;
    return {
      next: () => {
        const now = delay;
        delay = Math.min(longest, delay * 1.6);
        return now;
      },
      reset: () => (delay = first),
    };
  }

  /** An MJPEG picture: a fresh <img> for every attempt, swapped in only once it shows a frame. */
  private imageSource(feed: LiveFeed, generation: number): Source {
    const box = document.createElement('div');
    box.className = 'feed-media-box';
    this.host.appendChild(box);
    const base = withToken(feed.url ?? '', this.options.token);
    const sameOrigin = new URL(base, window.location.href).origin === window.location.origin;
    const retry = this.backoff();
    let current: HTMLImageElement | null = null;
    let attempt = 0;
    let timer = 0;
    let retryTimer = 0;
    let lastSample = '';
    let lastChange = 0;
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 9;
    const alive = () => generation === this.generation;

    const sample = (img: HTMLImageElement): string | null => {
      try {
        const context = canvas.getContext('2d', { willReadFrequently: true });
        if (!context) return null;
        context.drawImage(img, 0, 0, canvas.width, canvas.height);
        const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
        let hash = 0;
        for (let i = 0; i < data.length; i += 4) hash = (hash * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13) | 0;
        return String(hash);
      } catch {
        return null;
      }
    };
    // An image taken out also lets go of its connection (and the program's FFmpeg behind a restream).
    const release = (img: HTMLImageElement) => {
      img.onload = img.onerror = null;
      img.removeAttribute('src');
      img.remove();
    };
    const dropped = () => {
      if (!alive()) return;
      this.setState('waiting');
      if (current) release(current);
      current = null;
      window.clearTimeout(retryTimer);
      retryTimer = window.setTimeout(connect, retry.next());
    };
    const connect = () => {
      if (!alive()) return;
      attempt++;
      const img = document.createElement('img');
      img.alt = '';
      img.className = 'feed-media';
      img.decoding = 'async';
      img.onload = () => {
        if (!alive() || img.naturalWidth === 0) return;
        if (current && current !== img) release(current);
        current = img;
        img.classList.add('ready');
        lastChange = Date.now();
        lastSample = '';
        retry.reset();
        this.setState('live');
      };
      img.onerror = () => {
        if (img === current || !current) dropped();
        else release(img);
      };
      // Our own restream can take a marker that forces a new connection; a camera's address is used as given.
      img.src = sameOrigin && attempt > 1 ? `${base}${base.includes('?') ? '&' : '?'}attempt=${attempt}` : base;
      box.appendChild(img);
    };
    const watch = () => {
      if (!alive()) return;
      const img = current;
      if (img && img.complete && img.naturalWidth === 0) dropped();
      else if (img && sameOrigin) {
        const now = Date.now();
        const hash = sample(img);
        if (hash !== null && hash !== lastSample) {
          lastSample = hash;
          lastChange = now;
        } else if (hash !== null && now - lastChange > STALL_MS) {
          // Frames stopped while the connection stays open: ask for a new one, keeping the last frame.
          lastChange = now;
          connect();
        }
      }
    };
    connect();
    timer = window.setInterval(watch, WATCH_MS);
    return {
      element: box,
      stop: () => {
        window.clearInterval(timer);
        window.clearTimeout(retryTimer);
        // Ends the connection: a multipart image keeps downloading while its element has a source.
        for (const img of box.querySelectorAll('img')) release(img);
      },
    };
  }

  /** Watches a video element: live while its time advances, `onStall` when it stops for a while. */
  private watchVideo(video: HTMLVideoElement, generation: number, onStall: () => void): () => void {
    let lastTime = -1;
    let lastChange = Date.now();
    const timer = window.setInterval(() => {
      if (generation !== this.generation) return;
      const now = Date.now();
      if (video.currentTime !== lastTime && !video.paused) {
        lastTime = video.currentTime;
        lastChange = now;
        if (video.readyState >= 2) {
          video.classList.add('ready');
          this.setState('live');
        }
      } else if (now - lastChange > VIDEO_STALL_MS) {
        video.classList.remove('ready');
        this.setState('waiting');
        lastChange = now;
        onStall();
      }
    }, WATCH_MS);
    return () => window.clearInterval(timer);
  }

  private newVideo(): HTMLVideoElement {
    const video = document.createElement('video');
    video.className = 'feed-media';
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    this.host.appendChild(video);
    return video;
  }

  private hlsSource(feed: LiveFeed, generation: number): Source {
    const video = this.newVideo();
    const url = withToken(feed.url ?? '', this.options.token);
    const retry = this.backoff();
    let retryTimer = 0;
    let player: { destroy(): void } | null = null;
    const alive = () => generation === this.generation;
    const start = async () => {
      if (!alive()) return;
      player?.destroy();
      player = null;
      if (video.canPlayType('application/vnd.apple.mpegurl')) {
        video.src = url;
        video.play().catch(() => undefined);
        return;
      }
      const { default: Hls } = await import('hls.js');
      if (!alive()) return;
      if (!Hls.isSupported()) return;
      const hls = new Hls({ liveSyncDurationCount: 2, enableWorker: true, lowLatencyMode: true });
      player = hls;
      hls.on(Hls.Events.ERROR, (_event, data) => {
        if (data.fatal) again();
      });
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        retry.reset();
        video.play().catch(() => undefined);
      });
      hls.loadSource(url);
      hls.attachMedia(video);
    };
    const again = () => {
      if (!alive()) return;
      window.clearTimeout(retryTimer);
      retryTimer = window.setTimeout(() => void start(), retry.next());
    };
    video.addEventListener('error', again);
    const unwatch = this.watchVideo(video, generation, again);
    void start();
    return {
      element: video,
      stop: () => {
        unwatch();
        window.clearTimeout(retryTimer);
        player?.destroy();
        video.removeAttribute('src');
        video.load();
      },
    };
  }

  private streamSource(feed: LiveFeed): Source {
    const video = this.newVideo();
    const hub = this.options.hub?.();
    const generation = this.generation;
    const unwatchVideo = this.watchVideo(video, generation, () => undefined);
    const stopWatch = hub
      ? hub.watch(feed.id, (stream) => {
          if (generation !== this.generation) return;
          video.srcObject = stream;
          if (stream) video.play().catch(() => undefined);
          else {
            video.classList.remove('ready');
            this.setState('waiting');
          }
        })
      : () => undefined;
    return {
      element: video,
      stop: () => {
        unwatchVideo();
        stopWatch();
        video.srcObject = null;
      },
    };
  }
}
