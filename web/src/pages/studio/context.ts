// The Studio page's JSON island, as the "/studio" and "/dashboard" routes render it.
import type { BaseContext } from '../../lib/context';
import type { LiveOverlay } from '../../live/state';
import type { ItemPayload, SongList } from '../../live/studio_model';

export interface MediaEntry {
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
  /** How many songs the song list will bring (the songs themselves come from "/song/list"). */
  song_count?: number;
  /** The first screenful of the song list (id, title, collection, category), shown before it arrives. */
  song_list_head?: SongList;
  song_collections?: string[];
  song_categories?: string[];
  network_origin?: string;
  output_token?: string;
  media_assets?: { images?: MediaEntry[]; videos?: MediaEntry[]; colors?: MediaEntry[]; logos?: MediaEntry[]; overlays?: MediaEntry[] };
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
