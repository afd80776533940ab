/**
 * The live state: what every output shows, composed by the Studio and relayed unchanged by the
 * server ("vesperon_live_state", last state replayed to late joiners; "/output-state" for outputs
 * that poll). The server reads only `updatedAt`; everything else is ours.
 *
 * Members
 * - `updatedAt`  number, milliseconds since the epoch; strictly greater on every change the Studio
 *                makes, so an output (and the server's stale check) can drop an older state.
 * - `mode`       "text"  – the current slide over the background;
 *                "blank" – background kept, text hidden;
 *                "black" – everything black;
 *                "logo"  – the logo on black;
 *                "clear" – nothing: no text, no background (outputs show black, the overlay shows
 *                          through).
 * - `item`       the item on air: `key` (stable within one Studio page: "song:<id>" or
 *                "detail:<detail_id>"), `title`, `type` ("song", "presentation", "text"), or null.
 * - `nextItem`   the worship order's item after `item` ({`key`, `title`}; the first one while
 *                nothing is on air), or null: the stage shows it between items.
 * - `slideIndex`, `slideCount`  position within the item.
 * - `slide`      the current slide {`text`, `label`, `image_url`?, `thumbnail_url`?} or null;
 *                `image_url` marks a presentation slide drawn as a picture instead of text.
 * - `next`       the following slide (across items of the worship order), or null.
 * - `slides`     the current item's slides (label and text), for the remote's slide list.
 * - `order`      the worship order as [{`key`, `title`}], for the remote.
 * - `style`      the resolved text style (ResolvedStyle): the song's `text_style` over the Studio's
 *                default style. Sizes are pixels of a 1920×1080 frame; outputs scale them.
 * - `background` {`type`: "none" | "color" | "image" | "video", `source`, `fit`: "cover" |
 *                "contain", `dim`}.
 * - `logo`       {`source`, `media_type`} or null. `media_type` "color" gives a "#rrggbb" source,
 *                "videos" a looping muted video, anything else a picture.
 * - `overlays`   optional: overlay pictures the operator put on air, each with its placement of the
 *                media page (`x`, `y` centre and `width` in percent of the frame, `opacity` in percent,
 *                `rotation` in degrees, flips) and `target` "projector" | "broadcast" | "both".
 *
 * - `feed`       optional: the camera on air ({@link LiveFeed}), full screen or as a picture beside
 *                the text; null or absent when none. The picture comes from the camera's own address
 *                (MJPEG, HLS), the program's restream route (RTSP) or the Studio over WebRTC (device
 *                and phone cameras, live/feed_stream.ts).
 *
 * Picture URLs are server paths ("/setting/library-media/...", "/library/presentations/.../asset/...");
 * a page opened by output token appends that token when it loads them (withToken).
 */

export type LiveMode = 'text' | 'blank' | 'black' | 'logo' | 'clear';

export interface LiveSlide {
  text: string;
  label: string;
  image_url?: string;
  /** A smaller picture of an image slide, for lists and cards. */
  thumbnail_url?: string;
  /** Scripture slides: the passage ("Yohanes 3:16"), drawn small under the text on the projector. */
  reference?: string;
}

export interface ResolvedStyle {
  fontFamily: string;
  fontSize: number;
  fontWeight: string;
  fontStyle: string;
  textColor: string;
  textAlign: 'left' | 'center' | 'right';
  verticalAlign: 'top' | 'middle' | 'bottom';
  lineHeight: number;
  textTransform: string;
  outlineWidth: number;
  outlineColor: string;
  shadowBlur: number;
  shadowColor: string;
  shadowDistance: number;
  shadowAngle: number;
  /** Percent of the frame kept free on every side. */
  safeMargin: number;
}

export interface LiveBackground {
  type: 'none' | 'color' | 'image' | 'video';
  source: string;
  fit: 'cover' | 'contain';
  dim: boolean;
}

export interface LiveOverlay {
  source: string;
  media_type: 'image' | 'video';
  x: number;
  y: number;
  width: number;
  opacity: number;
  rotation: number;
  flip_horizontal: boolean;
  flip_vertical: boolean;
  target: 'projector' | 'broadcast' | 'both';
}

/** A camera on air: which feed, where its picture comes from, and how it is placed. */
export interface LiveFeed {
  /** The feed record's id; WebRTC pictures are published under it. */
  id: string;
  name: string;
  /** "video_device" | "webcam" | "capture_card" (the Studio's camera over WebRTC), "ip_camera", "legacy". */
  type: string;
  /** IP cameras: "mjpeg" | "hls" | "rtsp" | "orbicast". */
  protocol?: string;
  /** MJPEG and HLS cameras: the stream address; RTSP: the restream route. Empty for WebRTC pictures. */
  url?: string;
  /** "full": the whole frame; "pip": a picture beside the text. */
  layout: 'full' | 'pip';
  /** How the picture fills its box: "contain", "cover" or "fill". */
  fit: 'contain' | 'cover' | 'fill';
  rotation: number;
  flip_horizontal: boolean;
  flip_vertical: boolean;
}

export interface LiveItemRef {
  key: string;
  title: string;
  type: string;
}

export interface LiveState {
  updatedAt: number;
  mode: LiveMode;
  item: LiveItemRef | null;
  /** The worship order's item after `item` (its first one while nothing is on air), or null. */
  nextItem?: { key: string; title: string } | null;
  slideIndex: number;
  slideCount: number;
  slide: LiveSlide | null;
  next: LiveSlide | null;
  slides: LiveSlide[];
  order: { key: string; title: string }[];
  style: ResolvedStyle;
  background: LiveBackground;
  logo: { source: string; media_type: string } | null;
  overlays?: LiveOverlay[];
  feed?: LiveFeed | null;
}

/** A command from a remote view to the Studio ("vesperon_remote_command"). */
export type RemoteCommand =
  | { action: 'next' | 'previous' | 'black' | 'blank' | 'logo' | 'clear' }
  | { action: 'goto'; itemKey: string; slideIndex: number }
  /** A one-off slide of text (from the control API): at the bottom of the picture, or the whole screen. */
  | { action: 'message'; text: string; placement?: 'lower_third' | 'full' }
  /** Open another worship order in the Studio (from the control API). */
  | { action: 'open_playlist'; playlistId: number };

export const DEFAULT_STYLE: ResolvedStyle = {
  fontFamily: 'Inter, "Segoe UI", "DejaVu Sans", Arial, sans-serif',
  fontSize: 72,
  fontWeight: '700',
  fontStyle: 'normal',
  textColor: '#ffffff',
  textAlign: 'center',
  verticalAlign: 'middle',
  lineHeight: 1.25,
  textTransform: 'none',
  outlineWidth: 0,
  outlineColor: 'rgba(0,0,0,1)',
  shadowBlur: 8,
  shadowColor: 'rgba(0,0,0,0.85)',
  shadowDistance: 3,
  shadowAngle: 45,
  safeMargin: 5,
};

const NO_BACKGROUND: LiveBackground = { type: 'none', source: '', fit: 'cover', dim: false };

export function emptyState(): LiveState {
  return {
    updatedAt: 0,
    mode: 'clear',
    item: null,
    nextItem: null,
    slideIndex: 0,
    slideCount: 0,
    slide: null,
    next: null,
    slides: [],
    order: [],
    style: { ...DEFAULT_STYLE },
    background: { ...NO_BACKGROUND },
    logo: null,
  };
}

/** True when `value` looks like a live state we can draw (anything else is treated as "nothing yet"). */
export function isLiveState(value: unknown): value is LiveState {
  if (!value || typeof value !== 'object') return false;
  const state = value as Partial<LiveState>;
  return typeof state.updatedAt === 'number' && typeof state.mode === 'string';
}

function num(value: unknown, fallback: number): number {
  const n = typeof value === 'string' ? Number.parseFloat(value) : typeof value === 'number' ? value : NaN;
  return Number.isFinite(n) ? n : fallback;
}

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

/** A colour with an opacity given as 0–1 or 0–100; colours that are not #rgb/#rrggbb pass unchanged. */
export function withOpacity(color: string, opacity: unknown): string {
  let alpha = num(opacity, 1);
  if (alpha > 1) alpha /= 100;
  alpha = Math.min(1, Math.max(0, alpha));
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!hex) return color;
  let digits = hex[1];
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join('');
  const r = Number.parseInt(digits.slice(0, 2), 16);
  const g = Number.parseInt(digits.slice(2, 4), 16);
  const b = Number.parseInt(digits.slice(4, 6), 16);
  return `rgba(${r},${g},${b},${alpha})`;
}

type StyleObject = Record<string, unknown>;

/** The song's `text_style` (editor keys in snake case) over `base`. */
export function resolveStyle(songStyle: unknown, base: ResolvedStyle = DEFAULT_STYLE): ResolvedStyle {
  const s: StyleObject = songStyle && typeof songStyle === 'object' && !Array.isArray(songStyle) ? (songStyle as StyleObject) : {};
  const align = text(s.text_align, base.textAlign);
  const vertical = text(s.vertical_align, base.verticalAlign);
  return {
    fontFamily: text(s.font_family, base.fontFamily),
    fontSize: Math.max(8, num(s.font_size, base.fontSize)),
    fontWeight: text(typeof s.font_weight === 'number' ? String(s.font_weight) : s.font_weight, base.fontWeight),
    fontStyle: text(s.font_style, base.fontStyle),
    textColor: text(s.text_color, base.textColor),
    textAlign: align === 'left' || align === 'right' ? align : align === 'center' ? 'center' : base.textAlign,
    verticalAlign: vertical === 'top' || vertical === 'bottom' ? vertical : vertical === 'middle' || vertical === 'center' ? 'middle' : base.verticalAlign,
    lineHeight: num(s.line_height, base.lineHeight),
    textTransform: text(s.text_transform, base.textTransform),
    outlineWidth: Math.max(0, num(s.outline_width, base.outlineWidth)),
    outlineColor: s.outline_color !== undefined ? withOpacity(text(s.outline_color, '#000000'), s.outline_opacity) : base.outlineColor,
    shadowBlur: Math.max(0, num(s.shadow_blur ?? s.shadow_strength, base.shadowBlur)),
    shadowColor: s.shadow_color !== undefined ? withOpacity(text(s.shadow_color, '#000000'), s.shadow_opacity) : base.shadowColor,
    shadowDistance: num(s.shadow_distance, base.shadowDistance),
    shadowAngle: num(s.shadow_angle, base.shadowAngle),
    safeMargin: Math.min(30, Math.max(0, num(s.safe_margin, base.safeMargin))),
  };
}

/** The background a song's own style asks for, or null when it leaves the choice to the operator. */
export function styleBackground(songStyle: unknown): LiveBackground | null {
  if (!songStyle || typeof songStyle !== 'object') return null;
  const s = songStyle as StyleObject;
  const type = text(s.background_type, 'none');
  const source = text(s.background_source, '');
  if ((type !== 'image' && type !== 'video' && type !== 'color') || source === '') return null;
  return { type, source, fit: s.background_fit === 'contain' ? 'contain' : 'cover', dim: s.background_dim === true };
}

/** `url` with the output token in its query, for pages opened by token; other URLs unchanged. */
export function withToken(url: string, token: string | null | undefined): string {
  if (!token || !url.startsWith('/') || url.startsWith('//')) return url;
  if (/[?&]token=/.test(url)) return url;
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}
