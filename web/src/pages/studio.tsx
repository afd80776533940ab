// The Studio: the worship order and the library, the slide preview and the live panel. The page
// reads its island once, builds the Studio model from it and hands both down; every change of the
// picture goes through the live composition hook.
import '../live/live.css';
import './studio.css';
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot } from '../lib/context';
import { t } from '../lib/i18n';
import { buildStudioModel, type SongRow, songRows, type StudioItem, type StudioModel, withFirstRows, withSongList } from '../live/studio_model';
import { OutputsPanel } from './outputs_panel';
import { PhoneCameraPanel } from './studio/phone_camera';
import { PowerPointStrip } from './powerpoint';
import { chosenLogo, type StudioContext } from './studio/context';
import { LibraryPanel } from './studio/library_panel';
import { LibraryWarnings } from './studio/library_warnings';
import { watchLibrary } from '../library/sync';
import { fetchSongList, refreshSongs } from './studio/library_sync';
import { LivePanel } from './studio/live_panel';
import { applySavedLyrics, blockOf, QuickEdit, type QuickEditTarget } from './studio/quick_edit';
import { OrderPanel } from './studio/order_panel';
import { SlideCards } from './studio/slide_cards';
import { useLiveComposition } from './studio/use_live_composition';
import { useStudioKeys } from './studio/use_studio_keys';
import { mountServerStatusNotice } from '../lib/server_status';

function PlaylistPicker({ context }: { context: StudioContext }) {
  const playlistId = context.current_playlist?.id ?? '';
  return (
    <label class="playlist-pick">
      <span class="muted">{t('worship_order')}</span>
      <select
        value={String(playlistId)}
        onChange={(event) => {
          const id = (event.currentTarget as HTMLSelectElement).value;
          window.location.search = id ? `?playlist_id=${encodeURIComponent(id)}` : '';
        }}
      >
        <option value="">{t('choose_playlist')}</option>
        {(context.playlists ?? []).map((p) => (
          <option key={p.id} value={String(p.id)}>
            {p.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function Studio({ context, model: initialModel }: { context: StudioContext; model: StudioModel }) {
  // Replaced when a library section adds items or another page changes the songs.
  const [model, setModel] = useState(initialModel);
  const [orderChanged, setOrderChanged] = useState(false);
  const [selectedKey, setSelectedKey] = useState<string | null>(model.order[0]?.key ?? null);
  const [outputsOpen, setOutputsOpen] = useState(false);
  const [phonesOpen, setPhonesOpen] = useState(false);
  const [quickEdit, setQuickEdit] = useState<QuickEditTarget | null>(null);
  const [, setRevision] = useState(0);
  const logo = chosenLogo(context);
  // The composition always works on the current model: sections that bring items of their own
  // (the decks) replace it, and the Library's light poll refreshes it in place.
  const live = useLiveComposition({ model, token: context.output_token, logo, selectedKey, onSelect: setSelectedKey });
  useStudioKeys(live);

  const { onAir } = live;
  const onAirNow = useRef(onAir);
  onAirNow.current = onAir;
  const mode = live.liveState?.mode ?? onAir.mode;
  const selected = selectedKey ? model.items.get(selectedKey) ?? null : null;
  const onAirKey = onAir.position?.key ?? null;
  // A library section may hand over items it made itself (a scripture passage, a feed): they join
  // the model, so that the preview, next/previous and remote commands find them like songs.
  const known = (item: StudioItem) => {
    if (!model.items.has(item.key)) model.items.set(item.key, item);
    return item.key;
  };
  const select = (item: StudioItem) => setSelectedKey(known(item));
  const goLiveFirst = (item: StudioItem) => {
    setSelectedKey(known(item));
    if (item.slides.length > 0) live.goLive(item.key, 0);
  };
  const warnings = Array.isArray(context.library_warnings) ? context.library_warnings : [];
  const language = context.active_language === 'en' ? 'en' : 'id';
  // The slide the quick edit opens on: the one on air when the preview shows that item, else the first
  // slide that is a lyric block.
  const editableSlide = (item: StudioItem | null): number | null => {
    if (!item || item.songId === undefined) return null;
    const onAirIndex = onAirKey === item.key ? onAir.position?.slideIndex ?? null : null;
    if (onAirIndex !== null && blockOf(item, onAirIndex) !== null) return onAirIndex;
    const first = (item.blockIndexes ?? []).findIndex((block) => block !== null);
    return first >= 0 ? first : null;
  };
  const quickSaved = (lyrics: string) => {
    if (!quickEdit?.item.songId) return;
    const changed = applySavedLyrics(model, quickEdit.item.songId, lyrics);
    setQuickEdit(null);
    setRevision((n) => n + 1);
    // A corrected slide on air goes to the outputs again at once.
    const position = onAir.position;
    if (position && changed.includes(position.key)) live.goLive(position.key, position.slideIndex);
  };
  const selectedSlide = editableSlide(selected);

  // The library songs join as soon as the song list is here; a list that did not come is asked for again.
  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const load = async (list: Promise<SongRow[] | null>) => {
      const rows = await list;
      if (stopped) return;
      if (!rows) {
        timer = window.setTimeout(() => load(fetchSongList()), 3000);
        return;
      }
      setModel((current) => withSongList(current, rows).model);
    };
    load(firstSongList);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, []);

  // Changes made in the Library page arrive through its light poll: songs are refreshed in place (a
  // corrected slide on air is sent again), a changed order is announced with a reload.
  useEffect(
    () =>
      watchLibrary(async ({ songs, playlists }) => {
        // A song edit also refreshes the copies the orders hold, so only a change of orders alone is one.
        if (playlists && !songs && context.current_playlist) setOrderChanged(true);
        if (!songs) return;
        const refreshed = await refreshSongs(model);
        if (!refreshed) return;
        setModel(refreshed.model);
        const position = onAirNow.current.position;
        if (position && refreshed.changed.includes(position.key)) live.goLive(position.key, position.slideIndex);
      }),
    [model],
  );

  return (
    <div class={`studio-shell ${warnings.length ? 'has-warnings' : ''}`}>
      <header class="studio-bar">
        <AppNav current="studio" />
        <PlaylistPicker context={context} />
        <span class="spacer" />
        <span class="status-dot" data-status={live.status} id="relay-status">
          {t(`relay_${live.status}`)}
        </span>
        <button class={phonesOpen ? 'active' : ''} onClick={() => setPhonesOpen(!phonesOpen)} id="phone-camera-button">
          {language === 'en' ? 'Phone camera' : 'Kamera HP'}
        </button>
        <button class={outputsOpen ? 'active' : ''} onClick={() => setOutputsOpen(!outputsOpen)} id="outputs-button">
          {t('outputs')}
        </button>
      </header>
      <LibraryWarnings warnings={warnings} />
      {orderChanged && (
        <p class="warning-line order-changed" id="order-changed">
          {language === 'en' ? 'The order was changed in another page.' : 'Jadwal diubah di halaman lain.'}{' '}
          <a href={window.location.href}>{language === 'en' ? 'Reload' : 'Muat ulang'}</a>
        </p>
      )}
      {phonesOpen && <PhoneCameraPanel onClose={() => setPhonesOpen(false)} />}
      {outputsOpen && <OutputsPanel origin={context.network_origin ?? window.location.origin} token={context.output_token ?? ''} desktop={context.desktop_app === true} onClose={() => setOutputsOpen(false)} />}
      <aside class="studio-left">
        <OrderPanel context={context} order={model.order} selectedKey={selectedKey} onAirKey={onAirKey} onSelect={select} onLive={goLiveFirst} />
        <LibraryPanel context={context} model={model} selectedKey={selectedKey} onSelect={select} onLive={goLiveFirst} updateModel={setModel} />
      </aside>
      <main class="panel studio-preview">
        <h2>
          {t('preview')}
          {selected && <span class="muted"> · {selected.title}</span>}
          {selected && selected.songId !== undefined && (
            <span class="preview-tools">
              {selectedSlide !== null && (
                <button type="button" id="quick-edit-button" onClick={() => setQuickEdit({ item: selected, slideIndex: selectedSlide })}>
                  ✎ {language === 'en' ? 'Edit slide' : 'Edit slide'}
                </button>
              )}
              <a class="button" href={`/song/${selected.songId}/edit`} id="edit-song-link">{language === 'en' ? 'Edit song' : 'Edit lagu'}</a>
            </span>
          )}
        </h2>
        {selected?.missing && <p class="warning-line">{t('missing_song')}</p>}
        {selected?.interactive && selected.presentationId && context.desktop_app && (
          <PowerPointStrip
            key={selected.key}
            presentationId={selected.presentationId}
            slideNumber={onAirKey === selected.key ? (onAir.position?.slideIndex ?? 0) + 1 : 1}
            onChange={(control) => (live.slideShow.current = control)}
          />
        )}
        {!selected ? (
          <p class="muted">{t('select_item')}</p>
        ) : (
          <SlideCards
            item={selected}
            onAirIndex={onAirKey === selected.key ? onAir.position?.slideIndex ?? null : null}
            covered={mode !== 'text'}
            onLive={(index) => live.goLive(selected.key, index)}
            onEdit={(index) => setQuickEdit({ item: selected, slideIndex: index })}
          />
        )}
      </main>
      <LivePanel context={context} model={model} live={live} hasLogo={logo !== null} />
      {quickEdit && <QuickEdit target={quickEdit} language={language} onSaved={quickSaved} onClose={() => setQuickEdit(null)} />}
    </div>
  );
}

const context = boot<StudioContext>();
// Asked for before the first render, so the list travels while the page draws the order.
const firstSongList = fetchSongList();
const firstRows = context.song_list_head ? songRows(context.song_list_head) : [];
render(<Studio context={context} model={withFirstRows(buildStudioModel([], context.schedule_items), firstRows)} />, appRoot());
mountServerStatusNotice();
