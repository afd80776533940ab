// The song library: search over title, lyrics, collection, category and note, two filters and the
// virtual list.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { filterSongs, prepareSearch } from '../../live/studio_model';
import type { LibrarySectionProps } from './library_panel';
import { VirtualList } from './virtual_list';

function FilterSelect({ id, value, all, names, onChange }: { id: string; value: string; all: string; names?: string[]; onChange: (value: string) => void }) {
  return (
    <select value={value} onChange={(event) => onChange((event.currentTarget as HTMLSelectElement).value)} id={id}>
      <option value="">{all}</option>
      {(names ?? []).map((name) => (
        <option key={name} value={name}>
          {name}
        </option>
      ))}
    </select>
  );
}

export function SongsSection({ context, model, selectedKey, onSelect, onLive }: LibrarySectionProps) {
  const [query, setQuery] = useState('');
  const [collection, setCollection] = useState('');
  const [category, setCategory] = useState('');
  const entries = useMemo(() => filterSongs(model, query, collection, category), [model, query, collection, category]);
  // Every new song list is made ready for searching in slices between frames, so the page stays
  // responsive meanwhile (a keystroke before the end still finds every song, only slower).
  useEffect(() => {
    let timer = 0;
    const prepare = () => {
      if (!prepareSearch(model.songs)) timer = window.setTimeout(prepare, 0);
    };
    timer = window.setTimeout(prepare, 0);
    return () => window.clearTimeout(timer);
  }, [model.songs]);
  return (
    <>
      <h2>
        {t('song_library')} <span class="muted">{model.songsLoaded || query ? entries.length : context.song_count ?? entries.length} {t('songs_count')}</span>
      </h2>
      <input type="search" placeholder={t('search_song')} value={query} onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)} id="song-search" />
      <div class="filters">
        <FilterSelect id="collection-filter" value={collection} all={t('all_collections')} names={context.song_collections} onChange={setCollection} />
        <FilterSelect id="category-filter" value={category} all={t('all_categories')} names={context.song_categories} onChange={setCategory} />
      </div>
      {!model.songsLoaded && (
        <p class="muted loading-line" id="songs-loading" role="status">
          <span class="spinner" aria-hidden="true" /> {t('loading_songs')}
          {typeof context.song_count === 'number' ? ` (${context.song_count.toLocaleString(context.active_language === 'en' ? 'en' : 'id')})` : ''}
        </p>
      )}
      {model.songs.length === 0 ? (
        model.songsLoaded && <p class="muted">{t('no_songs')}</p>
      ) : (
        <VirtualList entries={entries} selected={selectedKey} onPick={onSelect} onLive={onLive} />
      )}
    </>
  );
}
