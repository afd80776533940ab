// The Studio page's JSON island, as the "/studio" and "/dashboard" routes render it.
import type { BaseContext } from '../../lib/context';
import { restreamUrl } from '../../live/feed_view';
import type { LiveFeed, LiveOverlay } from '../../live/state';
import type { ItemPayload } from '../../live/studio_model';

export interface MediaEntry {
  /** Feeds and IP cameras: the record's id, type and source. */
  id?: string;
  type?: string;
  source?: string;
  label?: string;
  value?: string;
  thumbnail?: string;
  media_type?: string;
  /** Overlays: the placement stored on the media page. */
  config?: Record<string, unknown>;
}

/** A Library file that could not be read; its songs or its order are left out of the page. */
export interface LibraryWarning {
  file?: string;
  line?: number | null;
  column?: number | null;
  message?: string;
}

export interface StudioContext extends BaseContext {
  current_playlist?: { id: number; name: string; date?: string | null } | null;
  playlists?: { id: number; name: string; item_count?: number }[];
  schedule_items?: ItemPayload[];
  song_items?: ItemPayload[];
  song_collections?: string[];
  song_categories?: string[];
  network_origin?: string;
  output_token?: string;
  media_assets?: {
    images?: MediaEntry[];
    videos?: MediaEntry[];
    colors?: MediaEntry[];
    logos?: MediaEntry[];
    overlays?: MediaEntry[];
    feeds?: MediaEntry[];
  };
  library_warnings?: LibraryWarning[];
}

/** The overlays of the media page as the outputs draw them, with their placement. */
export function overlayChoices(context: StudioContext): { label: string; overlay: LiveOverlay }[] {
  const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
  return (context.media_assets?.overlays ?? [])
    .filter((entry) => entry.value)
    .map((entry) => {
      const c = entry.config ?? {};
      const target = c.target === 'projector' || c.target === 'broadcast' ? c.target : 'both';
      return {
        label: entry.label ?? '',
        overlay: {
          source: entry.value!,
          media_type: entry.media_type === 'video' ? 'video' : 'image',
          x: num(c.x, 50),
          y: num(c.y, 50),
          width: num(c.width, 60),
          opacity: num(c.opacity, 100),
          rotation: num(c.rotation, 0),
          flip_horizontal: c.flip_horizontal === true,
          flip_vertical: c.flip_vertical === true,
          target,
        },
      };
    });
}

/** The chosen logo of the media sources, or null when none is chosen. */
export function chosenLogo(context: StudioContext): { source: string; media_type: string } | null {
  const entry = context.media_assets?.logos?.[0];
  return entry?.value ? { source: entry.value, media_type: entry.media_type ?? 'images' } : null;
}

/** The enabled feeds of the media sources as cameras the outputs can show, placed full screen. */
export function feedChoices(context: StudioContext): LiveFeed[] {
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return (context.media_assets?.feeds ?? [])
    .filter((entry) => entry.id && entry.type && entry.type !== 'legacy')
    .map((entry) => {
      const c = entry.config ?? {};
      const protocol = text(c.protocol);
      const rotation = typeof c.rotation === 'number' ? c.rotation : 0;
      const mode = text(c.aspect_mode);
      const feed: LiveFeed = {
        id: entry.id!,
        name: entry.label ?? '',
        type: entry.type!,
        layout: 'full',
        fit: mode === 'cover' || mode === 'fill' ? mode : 'contain',
        rotation,
        flip_horizontal: c.flip_horizontal === true,
        flip_vertical: c.flip_vertical === true,
      };
      if (entry.type === 'ip_camera') {
        feed.protocol = protocol;
        if (protocol === 'mjpeg' || protocol === 'hls') feed.url = entry.source ?? '';
        else if (protocol === 'rtsp') feed.url = restreamUrl(entry.id!);
      }
      return feed;
    });
}

/** The configuration of a feed of the media sources (device id, size, frame rate …). */
export function feedConfig(context: StudioContext, feedId: string): Record<string, unknown> {
  return (context.media_assets?.feeds ?? []).find((entry) => entry.id === feedId)?.config ?? {};
}
