// The Library page: service orders on the left, the open order in the middle, the song library on the
// right, with the song editor as a dialog. Every value comes from the page's JSON island first; changes
// made elsewhere arrive through the light poll of library/sync.
import '../live/live.css';
import './library.css';
import { render } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { getJson, postJson } from '../library/api';
import { SongEditor, type MediaEntry } from '../library/editor';
import { lt } from '../library/labels';
import { CatalogueManager, ImportForm } from '../library/manage';
import { EasyWorshipImport } from '../library/easyworship_import';
import { OrderPanel, type Playlist } from '../library/order_panel';
import { SongPanel } from '../library/song_panel';
import { countBy, entryOf, loadSongList, songFrom, type Song } from '../library/songs';
import type { SectionModel } from '../library/suggest';
import { watchLibrary } from '../library/sync';

interface LibraryContext extends BaseContext {
  playlist_payloads?: Playlist[];
  available_song_payloads?: (Partial<Song> & { id: number })[];
  lyric_section_model?: SectionModel;
  song_collections?: string[];
  song_categories?: string[];
  media_assets?: { images?: MediaEntry[]; backgrounds?: MediaEntry[] };
  selected_playlist_id?: number | null;
  library_warnings?: { file?: string; line?: number; column?: number; message?: string }[];
}

const context = boot<LibraryContext>();
document.documentElement.classList.add('library-page');

function initialSongs(): Map<number, Song> {
  const songs = new Map<number, Song>();
  for (const payload of context.available_song_payloads ?? []) songs.set(payload.id, songFrom(payload));
  return songs;
}

function Library() {
  const [songs, setSongs] = useState<Map<number, Song>>(initialSongs);
  const [playlists, setPlaylists] = useState<Playlist[]>(context.playlist_payloads ?? []);
  const [collections, setCollections] = useState<string[]>(context.song_collections ?? []);
  const [categories, setCategories] = useState<string[]>(context.song_categories ?? []);
  const [openId, setOpenId] = useState<number | null>(context.selected_playlist_id ?? null);
  const [editing, setEditing] = useState<Song | null | undefined>(undefined);
  const [newName, setNewName] = useState('');
  const [toast, setToast] = useState<{ text: string; kind: string } | null>(null);
  const [tab, setTab] = useState<'songs' | 'manage'>('songs');

  const entries = useMemo(() => [...songs.values()].map(entryOf), [songs]);
  const open = playlists.find((playlist) => playlist.id === openId) ?? null;

  const say = (text: string, kind = 'success') => {
    setToast({ text, kind });
    window.setTimeout(() => setToast((current) => (current?.text === text ? null : current)), 4000);
  };
  const fail = (text: string) => say(text, 'danger');

  const reloadPlaylists = async () => {
    try {
      const answer = await getJson<{ playlists: Playlist[] }>('/library/playlists');
      setPlaylists(answer.playlists);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };
  const reloadSongs = async () => {
    try {
      const next = await loadSongList(songs);
      setSongs(next);
      const names = new Set(collections);
      const kinds = new Set(categories);
      for (const song of next.values()) {
        names.add(song.collection);
        if (song.category) kinds.add(song.category);
      }
      setCollections([...names].sort());
      setCategories([...kinds].sort());
    } catch (failure) {
      fail((failure as Error).message);
    }
  };
  const reloadCatalogues = async () => {
    // The catalogue lists ride on the page; a fresh page read is the one source of both.
    const response = await fetch('/library', { credentials: 'same-origin' });
    const html = await response.text();
    const island = new DOMParser().parseFromString(html, 'text/html').getElementById('vesperon-context')?.textContent;
    if (!island) return;
    const fresh = JSON.parse(island) as LibraryContext;
    setCollections(fresh.song_collections ?? []);
    setCategories(fresh.song_categories ?? []);
    const next = new Map<number, Song>();
    for (const payload of fresh.available_song_payloads ?? []) next.set(payload.id, songFrom(payload));
    setSongs(next);
    setPlaylists(fresh.playlist_payloads ?? []);
  };

  useEffect(
    () =>
      watchLibrary(({ songs: songsChanged, playlists: playlistsChanged }) => {
        if (songsChanged) reloadSongs();
        if (songsChanged || playlistsChanged) reloadPlaylists();
      }),
    [songs, collections, categories],
  );

  const replacePlaylist = (playlist: Playlist | null, message?: string) => {
    if (playlist) setPlaylists((current) => current.map((p) => (p.id === playlist.id ? playlist : p)));
    else reloadPlaylists();
    if (message) say(message);
  };

  const createPlaylist = async (event: Event) => {
    event.preventDefault();
    try {
      const answer = await postJson<{ playlist: Playlist; message: string }>('/library/create', { name: newName });
      setPlaylists((current) => [answer.playlist, ...current]);
      setOpenId(answer.playlist.id);
      setNewName('');
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const renamePlaylist = async (playlist: Playlist) => {
    const name = window.prompt(lt('new_name'), playlist.name);
    if (name === null) return;
    try {
      const answer = await postJson<{ name: string; message: string }>(`/library/${playlist.id}/rename`, { name });
      setPlaylists((current) => current.map((p) => (p.id === playlist.id ? { ...p, name: answer.name } : p)));
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const deletePlaylist = async (playlist: Playlist) => {
    if (!window.confirm(lt('confirm_delete_order', { name: playlist.name }))) return;
    try {
      const answer = await postJson<{ message: string }>(`/library/${playlist.id}/delete`);
      setPlaylists((current) => current.filter((p) => p.id !== playlist.id));
      if (openId === playlist.id) setOpenId(null);
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const addSong = async (song: Song) => {
    if (!open) return;
    try {
      const answer = await postJson<{ message: string }>(`/library/${open.id}/add-song`, { song_id: song.id });
      await reloadPlaylists();
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const toggleFavorite = async (song: Song) => {
    try {
      const answer = await postJson<{ song: Song; message: string }>(`/library/library-song/${song.id}/favorite`);
      setSongs((current) => new Map(current).set(song.id, songFrom(answer.song)));
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const deleteSongs = async (ids: number[]) => {
    try {
      const answer = await postJson<{ message: string }>('/library/library-song/delete', { song_ids: ids });
      setSongs((current) => {
        const next = new Map(current);
        for (const id of ids) next.delete(id);
        return next;
      });
      await reloadPlaylists();
      say(answer.message);
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const editSong = async (song: Song | null) => {
    if (!song) {
      setEditing(null);
      return;
    }
    // The whole song (tempo, chords, style) is read again, so a save sends every member as stored.
    try {
      const answer = await getJson<{ song: Song }>(`/library/library-song/${song.id}`);
      setEditing(songFrom(answer.song));
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const saved = (song: Song, message: string) => {
    setSongs((current) => new Map(current).set(song.id, song));
    if (!collections.includes(song.collection)) setCollections([...collections, song.collection].sort());
    if (song.category && !categories.includes(song.category)) setCategories([...categories, song.category].sort());
    setEditing(undefined);
    say(message);
    reloadPlaylists();
  };

  const resetDefault = async () => {
    try {
      const answer = await postJson<{ message: string }>('/library/library-song/reset-default');
      say(answer.message);
      reloadCatalogues();
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const images = [...(context.media_assets?.backgrounds ?? []), ...(context.media_assets?.images ?? [])];

  return (
    <div class="library-shell">
      <header class="studio-bar">
        <AppNav current="library" />
        <span class="spacer" />
        <button type="button" onClick={resetDefault} id="reset-default">{lt('reset_all_default')}</button>
      </header>
      {(context.library_warnings ?? []).length > 0 && (
        <section class="library-warnings notice notice-warning" id="library-warnings" role="alert">
          {(context.library_warnings ?? []).map((warning, index) => (
            <div key={index}>{warning.file}{warning.line ? `:${warning.line}:${warning.column ?? 0}` : ''} — {warning.message}</div>
          ))}
        </section>
      )}
      <aside class="panel orders-panel">
        <h2>{lt('service_orders')}</h2>
        <form class="inline" onSubmit={createPlaylist}>
          <input id="new-order-name" placeholder={lt('new_order')} value={newName} onInput={(e) => setNewName((e.currentTarget as HTMLInputElement).value)} />
          <button type="submit" class="active" id="create-order">{lt('create')}</button>
        </form>
        {playlists.length === 0 && <p class="muted">{lt('no_orders')}</p>}
        <ul class="order-list" id="order-list">
          {playlists.map((playlist) => (
            <li key={playlist.id} class={`order-entry ${playlist.id === openId ? 'active' : ''}`} data-playlist-id={playlist.id}>
              <button type="button" class="order-open" onClick={() => setOpenId(playlist.id)}>
                <span class="order-name">{playlist.name}</span>
                <span class="muted">{playlist.date} · {playlist.count}</span>
              </button>
              <button type="button" class="small" title={lt('rename')} onClick={() => renamePlaylist(playlist)}>✎</button>
              <button type="button" class="small danger" title={lt('delete')} onClick={() => deletePlaylist(playlist)}>✕</button>
            </li>
          ))}
        </ul>
      </aside>
      <main class="order-column">
        {open ? <OrderPanel playlist={open} onChanged={replacePlaylist} onError={fail} onReload={reloadPlaylists} /> : <section class="panel"><p class="muted">{lt('choose_order')}</p></section>}
      </main>
      <aside class="library-column">
        <nav class="tabs">
          <button type="button" class={tab === 'songs' ? 'active' : ''} onClick={() => setTab('songs')}>{lt('song_library')}</button>
          <button type="button" class={tab === 'manage' ? 'active' : ''} id="tab-manage" onClick={() => setTab('manage')}>{lt('collections')} · {lt('import')}</button>
        </nav>
        {tab === 'songs' ? (
          <SongPanel entries={entries} collections={collections} categories={categories} canAdd={open !== null} onAdd={addSong} onEdit={editSong} onFavorite={toggleFavorite} onDelete={deleteSongs} />
        ) : (
          <section class="panel manage-panel">
            <CatalogueManager collections={collections} categories={categories} counts={countBy(entries, (s) => s.collection)} categoryCounts={countBy(entries, (s) => s.category)} onDone={(m) => { say(m); reloadCatalogues(); }} onError={fail} />
            <ImportForm collections={collections} onDone={(m) => { say(m); reloadCatalogues(); }} onError={fail} />
            <EasyWorshipImport collections={collections} onDone={(m) => { say(m); reloadSongs(); reloadCatalogues(); }} />
          </section>
        )}
      </aside>
      {editing !== undefined && (
        <div class="dialog-backdrop" role="dialog" aria-modal="true">
          <div class="dialog panel">
            <SongEditor song={editing} collections={collections} categories={categories} model={context.lyric_section_model} images={images} onSaved={saved} onCancel={() => setEditing(undefined)} />
          </div>
        </div>
      )}
      {toast && <div class={`toast notice notice-${toast.kind}`} role="status" id="toast">{toast.text}</div>}
    </div>
  );
}

render(<Library />, appRoot());
