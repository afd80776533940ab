// The Studio page's JSON island, as the "/studio" and "/dashboard" routes render it.
import type { BaseContext } from '../../lib/context';
import type { ItemPayload } from '../../live/studio_model';

export interface MediaEntry {
  label?: string;
  value?: string;
  thumbnail?: string;
  media_type?: string;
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
  media_assets?: { images?: MediaEntry[]; videos?: MediaEntry[]; colors?: MediaEntry[]; logos?: MediaEntry[] };
  library_warnings?: LibraryWarning[];
}

/** The chosen logo of the media sources, or null when none is chosen. */
export function chosenLogo(context: StudioContext): { source: string; media_type: string } | null {
  const entry = context.media_assets?.logos?.[0];
  return entry?.value ? { source: entry.value, media_type: entry.media_type ?? 'images' } : null;
}
