// The song library of the Library page: one virtualised list (only the rows in view exist, so 20,000
// songs filter at every keystroke), filters by collection and category with their counts, favourites,
// several songs chosen and deleted at once, and the actions that add a song to the open order.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { lt } from './labels';
import { countBy, filterEntries, type Entry, type Filter, type Song } from './songs';

const ROW_HEIGHT = 48;

export interface SongPanelProps {
  entries: Entry[];
  collections: string[];
  categories: string[];
  canAdd: boolean;
  onAdd: (song: Song) => void;
  onEdit: (song: Song | null) => void;
  onFavorite: (song: Song) => void;
  onDelete: (ids: number[]) => void;
}

function SongRows({ shown, chosen, toggle, props }: { shown: Entry[]; chosen: Set<number>; toggle: (id: number) => void; props: SongPanelProps }) {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(480);
  useEffect(() => {
    const node = box.current;
    if (!node) return;
    const observer = new ResizeObserver(() => setHeight(node.clientHeight || 480));
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScroll(0);
  }, [shown]);
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - 5);
  const last = Math.min(shown.length, Math.ceil((scroll + height) / ROW_HEIGHT) + 5);
  const rows = [];
  for (let i = first; i < last; i++) {
    const { song } = shown[i];
    rows.push(
      <div class={`library-row ${chosen.has(song.id) ? 'chosen' : ''}`} key={song.id} style={{ top: `${i * ROW_HEIGHT}px`, height: `${ROW_HEIGHT - 4}px` }} data-song-id={song.id}>
        <input type="checkbox" aria-label={song.title} checked={chosen.has(song.id)} onChange={() => toggle(song.id)} />
        <button type="button" class={`star ${song.is_favorite ? 'on' : ''}`} title={lt('favorite')} aria-pressed={song.is_favorite} onClick={() => props.onFavorite(song)}>★</button>
        <span class="library-row-text" onDblClick={() => props.onEdit(song)}>
          <span class="song-title">{song.title}</span>
          <span class="song-meta">{song.collection}{song.category ? ` · ${song.category}` : ''}{song.key ? ` · ${song.key}` : ''}</span>
        </span>
        <a class="small" href={`/song/${song.id}`} >{lt('details')}</a>
        <button type="button" class="small" onClick={() => props.onEdit(song)}>{lt('edit')}</button>
        {props.canAdd && <button type="button" class="small active add-to-order" onClick={() => props.onAdd(song)} title={lt('add_song')}>+</button>}
      </div>,
    );
  }
  return (
    <div class="song-list" ref={box} id="song-list" onScroll={(event) => setScroll((event.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="song-list-inner" style={{ height: `${shown.length * ROW_HEIGHT}px` }}>{rows}</div>
    </div>
  );
}

export function SongPanel(props: SongPanelProps) {
  const [filter, setFilter] = useState<Filter>({ query: '', collection: '', category: '', favorites: false });
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const shown = useMemo(() => filterEntries(props.entries, filter), [props.entries, filter]);
  const collectionCounts = useMemo(() => countBy(props.entries, (song) => song.collection), [props.entries]);
  const categoryCounts = useMemo(() => countBy(props.entries, (song) => song.category), [props.entries]);
  useEffect(() => {
    const present = new Set(props.entries.map((entry) => entry.song.id));
    setChosen((current) => new Set([...current].filter((id) => present.has(id))));
  }, [props.entries]);
  const toggle = (id: number) =>
    setChosen((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const update = (change: Partial<Filter>) => setFilter((current) => ({ ...current, ...change }));

  return (
    <section class="panel song-panel">
      <header class="panel-head">
        <h2>{lt('song_library')}</h2>
        <span class="muted" id="song-count">{shown.length} / {props.entries.length} {lt('songs')}</span>
        <span class="spacer" />
        <button type="button" class="active" id="new-song" onClick={() => props.onEdit(null)}>+ {lt('new_song')}</button>
      </header>
      <input type="search" id="song-search" placeholder={lt('search')} value={filter.query} onInput={(e) => update({ query: (e.currentTarget as HTMLInputElement).value })} />
      <div class="filters">
        <select id="collection-filter" value={filter.collection} onChange={(e) => update({ collection: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">{lt('all_collections')} ({props.entries.length})</option>
          {props.collections.map((name) => <option key={name} value={name}>{name} ({collectionCounts.get(name) ?? 0})</option>)}
        </select>
        <select id="category-filter" value={filter.category} onChange={(e) => update({ category: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">{lt('all_categories')}</option>
          {props.categories.map((name) => <option key={name} value={name}>{name} ({categoryCounts.get(name) ?? 0})</option>)}
        </select>
        <label class="check"><input type="checkbox" id="favorites-only" checked={filter.favorites} onChange={(e) => update({ favorites: (e.currentTarget as HTMLInputElement).checked })} /> {lt('favorites_only')}</label>
      </div>
      {chosen.size > 0 && (
        <div class="selection-bar">
          <span>{chosen.size} {lt('selected')}</span>
          <button type="button" class="danger active" id="delete-selected" onClick={() => {
            if (window.confirm(lt('confirm_delete_songs', { n: chosen.size }))) props.onDelete([...chosen]);
          }}>{lt('delete_selected')}</button>
        </div>
      )}
      {props.entries.length === 0 ? <p class="muted">{lt('no_songs')}</p> : shown.length === 0 ? <p class="muted">{lt('no_match')}</p> : (
        <SongRows shown={shown} chosen={chosen} toggle={toggle} props={props} />
      )}
    </section>
  );
}
