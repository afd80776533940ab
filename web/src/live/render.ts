// The one renderer of the live state, shared by the Studio's live preview, the projector, stage,
// overlay, share and remote views. It never shows a half-drawn picture: pictures are decoded
// before they are swapped in, text is fitted before its layer becomes visible, and each change
// cross-fades from the previous layer. A later state always wins over one still loading.
import type { FeedStreamHub } from './feed_stream';
import { FeedPlayer } from './feed_view';
import { type LiveBackground, type LiveOverlay, type LiveSlide, type LiveState, type ResolvedStyle, withToken } from './state';
import { clockText, durationText } from './time';

export type LiveVariant = 'projector' | 'share' | 'stage' | 'overlay' | 'preview';

export interface RendererOptions {
  variant: LiveVariant;
  /** Output token to append to picture URLs (pages opened by token). */
  token?: string | null;
  /** Cross-fade duration in milliseconds. */
  fadeMs?: number;
  /** Called in the animation frame that first paints a state's content. */
  onDrawn?: (state: LiveState) => void;
  /**
   * Called from a timer once a state's content is in place (pictures decoded, text fitted). Unlike
   * onDrawn it also fires in a hidden window, which gets no animation frames.
   */
  onPlaced?: (state: LiveState) => void;
  /** The page's camera stream hub, made on first need (device and phone cameras over WebRTC). */
  feedHub?: () => FeedStreamHub;
  /** Texts of the stage: its mode badge, the "next" headings, the timer, the idle line. */
  labels?: Partial<Record<'next' | 'nextItem' | 'timer' | 'idle' | 'black' | 'blank' | 'logo' | 'clear', string>>;
}

/** Frame size the style's pixel sizes refer to. */
export const REFERENCE_HEIGHT = 1080;
const PICTURE_WAIT_MS = 2000;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, parent?: HTMLElement): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (parent) parent.appendChild(node);
  return node;
}

/**
 * Library pictures and videos answer 503 for a moment while a restore swaps the Library's folders. A
 * failed load is tried again after a growing pause (a fresh address, so no cached failure answers), a
 * bounded number of times, while the element is still wanted: one that was shown and is gone stops.
 */
const RETRY_DELAYS_MS = [250, 500, 1000, 2000, 4000, 4000, 4000, 4000];

function retryAddress(url: string, attempt: number): string {
  return `${url}${url.includes('?') ? '&' : '?'}retry=${attempt}`;
}

export function loadRetrying(node: HTMLImageElement | HTMLVideoElement, url: string): void {
  if (!url.startsWith('/')) {
    node.src = url;  // data: and outside addresses are not the Library's
    return;
  }
  let attempt = 0;
  let shown = false;
  const settle = () => {
    delete node.dataset.retrying;
  };
  node.addEventListener(node instanceof HTMLVideoElement ? 'loadeddata' : 'load', settle);
  node.addEventListener('error', () => {
    if (attempt >= RETRY_DELAYS_MS.length) return;
    const delay = RETRY_DELAYS_MS[attempt];
    attempt += 1;
    node.dataset.retrying = String(attempt);
    window.setTimeout(() => {
      if (node.isConnected) shown = true;
      else if (shown) return;
      node.src = retryAddress(url, attempt);
      if (node instanceof HTMLVideoElement) node.play().catch(() => undefined);
    }, delay);
  });
  node.src = url;
}

/** Resolves once the picture can be painted whole (or took too long: a retried load may still come). */
function pictureReady(img: HTMLImageElement): Promise<void> {
  const loaded = new Promise<void>((resolve) => {
    if (img.complete && img.naturalWidth > 0) return resolve();
    img.addEventListener('load', () => resolve(), { once: true });
  }).then(() => img.decode().catch(() => undefined));
  const timeout = new Promise<void>((resolve) => setTimeout(resolve, PICTURE_WAIT_MS));
  return Promise.race([loaded, timeout]);
}

function videoReady(video: HTMLVideoElement): Promise<void> {
  return new Promise((resolve) => {
    if (video.readyState >= 2) return resolve();
    const done = () => resolve();
    video.addEventListener('loadeddata', done, { once: true });
    setTimeout(done, PICTURE_WAIT_MS);
  });
}

function backgroundKey(background: LiveBackground | null): string {
  if (!background || background.type === 'none' || !background.source) return 'none';
  return `${background.type}|${background.source}|${background.fit}|${background.dim}`;
}

/** Applies the text style; `scale` converts reference pixels into this frame's pixels. */
export function applyTextStyle(node: HTMLElement, style: ResolvedStyle, scale: number): void {
  node.style.fontFamily = style.fontFamily;
  node.style.fontWeight = style.fontWeight;
  node.style.fontStyle = style.fontStyle;
  node.style.color = style.textColor;
  node.style.textAlign = style.textAlign;
  node.style.lineHeight = String(style.lineHeight);
  node.style.textTransform = style.textTransform;
  if (style.outlineWidth > 0) {
    node.style.setProperty('-webkit-text-stroke', `${style.outlineWidth * scale}px ${style.outlineColor}`);
    node.style.setProperty('paint-order', 'stroke fill');
  }
  if (style.shadowBlur > 0 || style.shadowDistance !== 0) {
    const angle = (style.shadowAngle * Math.PI) / 180;
    const dx = Math.cos(angle) * style.shadowDistance * scale;
    const dy = Math.sin(angle) * style.shadowDistance * scale;
    node.style.textShadow = `${dx.toFixed(1)}px ${dy.toFixed(1)}px ${(style.shadowBlur * scale).toFixed(1)}px ${style.shadowColor}`;
  }
}

/**
 * Shrinks `text`'s font until it fits inside its box (`box`), starting from `start` pixels. A
 * binary search keeps this to a handful of layouts even for long slides.
 */
export function fitText(box: HTMLElement, text: HTMLElement, start: number, minimum = 10): number {
  const fits = (size: number) => {
    text.style.fontSize = `${size}px`;
    return text.scrollHeight <= box.clientHeight + 1 && text.scrollWidth <= box.clientWidth + 1;
  };
  if (box.clientHeight === 0 || fits(start)) return start;
  let low = minimum;
  let high = start;
  while (high - low > 1) {
    const middle = Math.floor((low + high) / 2);
    if (fits(middle)) low = middle;
    else high = middle;
  }
  fits(low);
  return low;
}

export class LiveRenderer {
  readonly root: HTMLElement;
  private readonly options: Required<Omit<RendererOptions, 'onDrawn' | 'onPlaced' | 'token' | 'labels' | 'feedHub'>> & RendererOptions;
  private readonly backgroundHost: HTMLElement;
  private readonly contentHost: HTMLElement;
  private readonly blackCover: HTMLElement;
  private readonly logoHost: HTMLElement;
  private readonly overlayHost: HTMLElement;
  private readonly feedHost: HTMLElement;
  private readonly feedPlayer: FeedPlayer;
  private currentOverlays = '';
  private currentBackground = 'none';
  private currentLogo = '';
  private sequence = 0;
  private state: LiveState | null = null;
  private clockTimer = 0;
  /** When the stage's current idle spell began (its own clock), 0 while something is live. */
  private idleSince = 0;
  private readonly resizeObserver: ResizeObserver;
  // Text fitted before the bundled font arrived is fitted again with it.
  private readonly onFontsLoaded = () => this.refit();

  constructor(root: HTMLElement, options: RendererOptions) {
    this.root = root;
    this.options = { fadeMs: options.variant === 'preview' ? 120 : 250, ...options };
    root.classList.add('live-frame', `live-${options.variant}`);
    root.style.setProperty('--live-fade', `${this.options.fadeMs}ms`);
    this.backgroundHost = el('div', 'live-background', root);
    // The camera sits over the background and under the text, the overlays and the black cover.
    this.feedHost = el('div', 'live-feed', root);
    this.feedPlayer = new FeedPlayer(this.feedHost, { token: options.token, hub: options.feedHub });
    this.contentHost = el('div', 'live-content', root);
    this.blackCover = el('div', 'live-black', root);
    this.logoHost = el('div', 'live-logo', root);
    this.overlayHost = el('div', 'live-overlay-items', root);
    // Overlays sit above the slide and below the black cover.
    root.insertBefore(this.overlayHost, this.blackCover);
    root.dataset.mode = 'none';
    let lastHeight = root.clientHeight;
    this.resizeObserver = new ResizeObserver(() => {
      if (root.clientHeight !== lastHeight && this.state) {
        lastHeight = root.clientHeight;
        this.refit();
      }
    });
    this.resizeObserver.observe(root);
    document.fonts?.addEventListener('loadingdone', this.onFontsLoaded);
    if (options.variant === 'stage') {
      this.clockTimer = window.setInterval(() => this.tickClock(), 1000);
    }
  }

  destroy(): void {
    this.feedPlayer.destroy();
    this.resizeObserver.disconnect();
    document.fonts?.removeEventListener('loadingdone', this.onFontsLoaded);
    window.clearInterval(this.clockTimer);
  }

  /** The state drawn last (or being drawn). */
  get current(): LiveState | null {
    return this.state;
  }

  private scale(): number {
    return Math.max(0.05, (this.root.clientHeight || REFERENCE_HEIGHT) / REFERENCE_HEIGHT);
  }

  private url(source: string): string {
    return withToken(source, this.options.token);
  }

  draw(state: LiveState): void {
    const sequence = ++this.sequence;
    this.state = state;
    void this.drawAsync(state, sequence);
  }

  private async drawAsync(state: LiveState, sequence: number): Promise<void> {
    const variant = this.options.variant;
    const mode = state.mode;
    this.root.dataset.mode = mode;

    // Background: only the projector-like views draw it, and only when it actually changes.
    if (variant !== 'stage' && variant !== 'overlay') {
      const wanted = mode === 'clear' || mode === 'black' ? null : state.background;
      void this.swapBackground(wanted, sequence);
    }

    this.showFeed(state);
    this.blackCover.classList.toggle('shown', variant !== 'stage' && variant !== 'overlay' && (mode === 'black' || mode === 'logo'));
    this.swapLogo(mode === 'logo' ? state.logo ?? null : null);
    if (variant !== 'stage') this.placeOverlays(state.overlays ?? []);

    const layer = el('div', 'live-layer');
    const showContent = variant === 'stage' || mode === 'text';
    if (showContent) {
      const picture = variant !== 'stage' ? state.slide?.image_url : undefined;
      if (picture) {
        const img = el('img', 'live-slide-image', layer);
        img.alt = state.slide?.label ?? '';
        loadRetrying(img, this.url(picture));
        await pictureReady(img);
        if (sequence !== this.sequence) return;
      } else if (variant === 'stage') {
        this.buildStage(layer, state);
      } else if (state.slide && state.slide.text.trim() !== '') {
        const safe = el('div', 'live-safe', layer);
        const margin = state.style.safeMargin;
        safe.style.inset = variant === 'overlay' ? '' : `${margin}% ${margin}%`;
        safe.dataset.valign = state.style.verticalAlign;
        const text = el('div', 'live-text', safe);
        text.textContent = state.slide.text;
        if (variant === 'overlay') {
          const label = state.slide.label;
          if (label) layer.dataset.label = label;
        } else if (state.slide.reference) {
          // In the bottom margin, outside the box the text is fitted to, so it never shrinks the verse.
          const reference = el('div', 'live-reference', layer);
          reference.textContent = state.slide.reference;
          reference.style.color = state.style.textColor;
          reference.style.fontFamily = state.style.fontFamily;
          reference.style.fontSize = `${Math.max(10, Math.round(34 * this.scale()))}px`;
          reference.style.bottom = `${Math.max(0.5, margin / 4)}%`;
        }
      }
    }
    this.showLayer(layer, state);
  }

  /** The camera on air, unless the screen is cleared; the overlay output never shows it. */
  private showFeed(state: LiveState): void {
    const feed = this.options.variant !== 'overlay' && state.mode !== 'clear' ? state.feed ?? null : null;
    this.root.dataset.feedLayout = feed ? feed.layout : 'none';
    this.feedPlayer.show(feed);
  }

  /** Nothing is live on the stage: no item, or the screen was cleared. */
  private static stageIdle(state: LiveState): boolean {
    return !state.item || state.mode === 'clear';
  }

  /** Between items and before the service: the clock, the order's next item and the timer. */
  private buildStageIdle(layer: HTMLElement, state: LiveState): void {
    const labels = this.options.labels;
    const now = Date.now();
    if (!this.idleSince) this.idleSince = state.updatedAt > 0 ? Math.min(state.updatedAt, now) : now;
    layer.classList.add('stage-idle');
    const line = el('div', 'stage-idle-line', layer);
    line.textContent = labels?.idle ?? '';
    const clock = el('div', 'stage-clock stage-clock-big', layer);
    clock.textContent = clockText();
    const next = el('div', 'stage-up-next', layer);
    next.hidden = !state.nextItem;
    const nextHead = el('div', 'stage-up-next-head', next);
    nextHead.textContent = labels?.nextItem ?? labels?.next ?? '';
    const nextTitle = el('div', 'stage-up-next-title', next);
    nextTitle.textContent = state.nextItem?.title ?? '';
    const timer = el('div', 'stage-timer', layer);
    timer.textContent = this.timerText();
  }

  private timerText(): string {
    const text = durationText(Date.now() - this.idleSince);
    const label = this.options.labels?.timer;
    return label ? `${label} ${text}` : text;
  }

  private buildStage(layer: HTMLElement, state: LiveState): void {
    if (LiveRenderer.stageIdle(state)) return this.buildStageIdle(layer, state);
    this.idleSince = 0;
    const labels = this.options.labels;
    const head = el('div', 'stage-head', layer);
    const title = el('div', 'stage-title', head);
    title.textContent = state.item?.title ?? '';
    const label = el('div', 'stage-label', head);
    label.textContent = state.slide?.label ?? '';
    const badge = el('div', 'stage-mode', head);
    badge.textContent = state.mode !== 'text' ? labels?.[state.mode] ?? '' : '';
    badge.hidden = badge.textContent === '';
    const clock = el('div', 'stage-clock', head);
    clock.textContent = clockText();
    const current = el('div', 'stage-current', layer);
    const currentText = el('div', 'live-text', current);
    currentText.textContent = state.slide?.image_url ? state.slide.label : state.slide?.text ?? '';
    const next = el('div', 'stage-next', layer);
    const nextHead = el('div', 'stage-next-head', next);
    nextHead.textContent = `${labels?.next ?? 'Berikutnya'}${state.next?.label ? ` · ${state.next.label}` : ''}`;
    const nextBox = el('div', 'stage-next-box', next);
    const nextText = el('div', 'live-text', nextBox);
    nextText.textContent = state.next ? (state.next.image_url ? state.next.label : state.next.text) : '';
  }


  private tickClock(): void {
    for (const clock of this.contentHost.querySelectorAll<HTMLElement>('.stage-clock')) clock.textContent = clockText();
    if (this.idleSince) {
      for (const timer of this.contentHost.querySelectorAll<HTMLElement>('.stage-timer')) timer.textContent = this.timerText();
    }
  }

  /** Fits every text of `layer` into its box at this frame's size. */
  private fit(layer: HTMLElement, state: LiveState): void {
    const scale = this.scale();
    for (const text of layer.querySelectorAll<HTMLElement>('.live-text')) {
      const box = text.parentElement as HTMLElement;
      if (this.options.variant === 'stage') {
        text.style.fontFamily = state.style.fontFamily;
        text.style.lineHeight = '1.2';
        const start = box.classList.contains('stage-next-box') ? 64 : 110;
        fitText(box, text, Math.round(start * scale), 8);
      } else {
        applyTextStyle(text, state.style, scale);
        const start = this.options.variant === 'overlay' ? Math.min(state.style.fontSize, 54) : state.style.fontSize;
        fitText(box, text, Math.round(start * scale), 6);
      }
    }
  }

  private refit(): void {
    const layer = this.contentHost.querySelector<HTMLElement>('.live-layer[data-current]');
    if (layer && this.state) this.fit(layer, this.state);
  }

  private showLayer(layer: HTMLElement, state: LiveState): void {
    for (const old of this.contentHost.querySelectorAll<HTMLElement>('.live-layer')) {
      delete old.dataset.current;
      old.classList.remove('shown');
      old.classList.add('leaving');
      window.setTimeout(() => old.remove(), this.options.fadeMs + 50);
    }
    layer.dataset.current = 'true';
    this.contentHost.appendChild(layer);
    this.fit(layer, state);
    // The layer starts transparent; the transition to opaque is the cross-fade.
    void layer.offsetWidth;
    layer.classList.add('shown');
    const { onDrawn, onPlaced } = this.options;
    if (onDrawn) requestAnimationFrame(() => onDrawn(state));
    if (onPlaced) window.setTimeout(() => onPlaced(state), 0);
  }

  private async swapBackground(background: LiveBackground | null, sequence: number): Promise<void> {
    const key = backgroundKey(background);
    if (key === this.currentBackground) return;
    this.currentBackground = key;
    const layer = el('div', 'live-bg-layer');
    if (background && key !== 'none') {
      layer.classList.toggle('dim', background.dim);
      if (background.type === 'color') {
        layer.style.background = background.source;
      } else if (background.type === 'image') {
        const img = el('img', `live-bg-media fit-${background.fit}`, layer);
        img.alt = '';
        loadRetrying(img, this.url(background.source));
        await pictureReady(img);
      } else if (background.type === 'video') {
        const video = el('video', `live-bg-media fit-${background.fit}`, layer);
        video.muted = true;
        video.loop = true;
        video.autoplay = true;
        video.playsInline = true;
        loadRetrying(video, this.url(background.source));
        await videoReady(video);
        video.play().catch(() => undefined);
      }
    }
    // A newer background choice came while this one loaded: it takes over.
    if (this.currentBackground !== key || sequence < 0) return;
    for (const old of this.backgroundHost.querySelectorAll<HTMLElement>('.live-bg-layer')) {
      old.classList.remove('shown');
      window.setTimeout(() => old.remove(), this.options.fadeMs + 50);
    }
    this.backgroundHost.appendChild(layer);
    void layer.offsetWidth;
    layer.classList.add('shown');
  }

  private swapLogo(logo: { source: string; media_type: string } | null): void {
    const source = logo?.source ?? '';
    const key = source ? `${logo?.media_type}|${source}` : '';
    if (key === this.currentLogo) {
      this.logoHost.classList.toggle('shown', source !== '');
      return;
    }
    this.currentLogo = key;
    this.logoHost.replaceChildren();
    this.logoHost.style.background = '';
    if (source && logo?.media_type === 'color') {
      // A colour logo fills the frame with the church's colour.
      this.logoHost.style.background = source;
    } else if (source && logo?.media_type === 'videos') {
      const video = el('video', 'live-logo-image', this.logoHost);
      video.muted = true;
      video.loop = true;
      video.autoplay = true;
      video.playsInline = true;
      loadRetrying(video, this.url(source));
      video.play().catch(() => undefined);
    } else if (source) {
      const img = el('img', 'live-logo-image', this.logoHost);
      img.alt = 'Logo';
      loadRetrying(img, this.url(source));
    }
    this.logoHost.classList.toggle('shown', source !== '');
  }

  /** The overlays meant for this output, redrawn only when their list or placement changes. */
  private placeOverlays(overlays: LiveOverlay[]): void {
    const variant = this.options.variant;
    const wanted = overlays.filter((o) =>
      variant === 'preview' || o.target === 'both' || (variant === 'projector' ? o.target === 'projector' : o.target === 'broadcast'),
    );
    const key = JSON.stringify(wanted);
    if (key === this.currentOverlays) return;
    this.currentOverlays = key;
    const existing = new Map<string, HTMLElement>();
    for (const node of this.overlayHost.querySelectorAll<HTMLElement>('.live-overlay-item')) existing.set(node.dataset.source ?? '', node);
    const kept: HTMLElement[] = [];
    for (const overlay of wanted) {
      let node = existing.get(overlay.source);
      existing.delete(overlay.source);
      if (!node) {
        node = overlay.media_type === 'video' ? el('video', 'live-overlay-item') : el('img', 'live-overlay-item');
        node.dataset.source = overlay.source;
        if (node instanceof HTMLVideoElement) {
          node.muted = true;
          node.loop = true;
          node.autoplay = true;
          node.playsInline = true;
          loadRetrying(node, this.url(overlay.source));
          node.play().catch(() => undefined);
        } else {
          (node as HTMLImageElement).alt = '';
          loadRetrying(node as HTMLImageElement, this.url(overlay.source));
        }
      }
      placeOverlay(node, overlay);
      kept.push(node);
    }
    for (const gone of existing.values()) gone.remove();
    this.overlayHost.replaceChildren(...kept);
  }
}

/** Puts an overlay element at its placement: centre at (x, y) and width in percent of the frame. */
export function placeOverlay(node: HTMLElement, overlay: LiveOverlay): void {
  const flipX = overlay.flip_horizontal ? -1 : 1;
  const flipY = overlay.flip_vertical ? -1 : 1;
  node.style.left = `${overlay.x}%`;
  node.style.top = `${overlay.y}%`;
  node.style.width = `${overlay.width}%`;
  node.style.opacity = String(Math.max(0, Math.min(100, overlay.opacity)) / 100);
  node.style.transform = `translate(-50%, -50%) rotate(${overlay.rotation}deg) scale(${flipX}, ${flipY})`;
}

/** The text a slide shows in lists: its first line, or its label for picture slides. */
export function slideSummary(slide: LiveSlide | null): string {
  if (!slide) return '';
  if (slide.image_url) return slide.label;
  return slide.text.split('\n').find((line) => line.trim() !== '') ?? '';
}
