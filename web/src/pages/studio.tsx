// The Studio: the worship order and the library, the slide preview and the live panel. The page
// reads its island once, builds the Studio model from it and hands both down; every change of the
// picture goes through the live composition hook.
import '../live/live.css';
import './studio.css';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot } from '../lib/context';
import { t } from '../lib/i18n';
import { buildStudioModel, type StudioItem, type StudioModel } from '../live/studio_model';
import { OutputsPanel } from './outputs_panel';
import { PowerPointStrip } from './powerpoint';
import { chosenLogo, type StudioContext } from './studio/context';
import { LibraryPanel } from './studio/library_panel';
import { LibraryWarnings } from './studio/library_warnings';
import { LivePanel } from './studio/live_panel';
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
  const [model, setModel] = useState(initialModel);
  const [selectedKey, setSelectedKey] = useState<string | null>(model.order[0]?.key ?? null);
  const [outputsOpen, setOutputsOpen] = useState(false);
  const logo = chosenLogo(context);
  const live = useLiveComposition({ model, token: context.output_token, logo, selectedKey, onSelect: setSelectedKey });
  useStudioKeys(live);

  const { onAir } = live;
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

  return (
    <div class={`studio-shell ${warnings.length ? 'has-warnings' : ''}`}>
      <header class="studio-bar">
        <AppNav current="studio" />
        <PlaylistPicker context={context} />
        <span class="spacer" />
        <span class="status-dot" data-status={live.status} id="relay-status">
          {t(`relay_${live.status}`)}
        </span>
        <button class={outputsOpen ? 'active' : ''} onClick={() => setOutputsOpen(!outputsOpen)} id="outputs-button">
          {t('outputs')}
        </button>
      </header>
      <LibraryWarnings warnings={warnings} />
      {outputsOpen && <OutputsPanel origin={context.network_origin ?? window.location.origin} token={context.output_token ?? ''} desktop={context.desktop_app === true} onClose={() => setOutputsOpen(false)} />}
      <aside class="studio-left">
        <OrderPanel context={context} order={model.order} selectedKey={selectedKey} onAirKey={onAirKey} onSelect={select} onLive={goLiveFirst} />
        <LibraryPanel context={context} model={model} selectedKey={selectedKey} onSelect={select} onLive={goLiveFirst} updateModel={setModel} />
      </aside>
      <main class="panel studio-preview">
        <h2>
          {t('preview')}
          {selected && <span class="muted"> · {selected.title}</span>}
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
          />
        )}
      </main>
      <LivePanel context={context} model={model} live={live} hasLogo={logo !== null} />
    </div>
  );
}

const context = boot<StudioContext>();
render(<Studio context={context} model={buildStudioModel(context.song_items, context.schedule_items)} />, appRoot());
mountServerStatusNotice();
