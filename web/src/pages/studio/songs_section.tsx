// The song library: search over title, lyrics, collection, category and note, two filters and the
// virtual list.
import { useMemo, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { filterSongs } from '../../live/studio_model';
import type { LibrarySectionProps } from './library_panel';
import { VirtualList } from './virtual_list';

export function SongsSection({ context, model, selectedKey, onSelect, onLive }: LibrarySectionProps) {
  const [query, setQuery] = useState('');
  const [collection, setCollection] = useState('');
  const [category, setCategory] = useState('');
  const entries = useMemo(() => filterSongs(model, query, collection, category), [model, query, collection, category]);
  return (
    <>
      <h2>
        {t('song_library')} <span class="muted">{entries.length} {t('songs_count')}</span>
      </h2>
      <input type="search" placeholder={t('search_song')} value={query} onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)} id="song-search" />
      <div class="filters">
        <select value={collection} onChange={(event) => setCollection((event.currentTarget as HTMLSelectElement).value)} id="collection-filter">
          <option value="">{t('all_collections')}</option>
          {(context.song_collections ?? []).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <select value={category} onChange={(event) => setCategory((event.currentTarget as HTMLSelectElement).value)} id="category-filter">
          <option value="">{t('all_categories')}</option>
          {(context.song_categories ?? []).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </div>
      {model.songs.length === 0 ? (
        <p class="muted">{t('no_songs')}</p>
      ) : (
        <VirtualList entries={entries} selected={selectedKey} onPick={onSelect} onLive={onLive} />
      )}
    </>
  );
}
