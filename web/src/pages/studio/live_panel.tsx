// The live panel: the picture on air, an unmistakable statement of what the congregation sees (its
// mode, item and slide), next and previous, the cover modes and the background.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import type { OnAir } from '../../live/composition';
import { FeedStreamHub } from '../../live/feed_stream';
import { LiveRenderer, slideSummary } from '../../live/render';
import type { LiveBackground, LiveFeed, LiveMode, LiveState } from '../../live/state';
import type { StudioModel } from '../../live/studio_model';
import { StudioCameras } from './camera_capture';
import { newPhoneFeeds, publishPhoneFeeds, resumePhoneFeeds, useCameras } from './phone_camera';
import { feedChoices, feedConfig, type MediaEntry, overlayChoices, type StudioContext } from './context';
import type { LiveComposition } from './use_live_composition';

function LivePreview({ state, hub }: { state: LiveState | null; hub: () => FeedStreamHub }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveRenderer | null>(null);
  useEffect(() => {
    if (box.current) renderer.current = new LiveRenderer(box.current, { variant: 'preview', feedHub: hub });
    return () => renderer.current?.destroy();
  }, []);
  useEffect(() => {
    if (state) renderer.current?.draw(state);
  }, [state]);
  return <div class="live-preview" ref={box} />;
}

/** What is on the projector now: the mode always, and the item and slide it came from. */
function LiveIndicator({ state, model, onAir }: { state: LiveState | null; model: StudioModel; onAir: OnAir }) {
  const mode: LiveMode = state?.mode ?? onAir.mode;
  const item = onAir.position ? model.items.get(onAir.position.key) ?? null : null;
  const slideIndex = state?.slideIndex ?? onAir.position?.slideIndex ?? 0;
  const source = item
    ? `${item.title} · ${state?.slide?.label || `${t('slide')} ${slideIndex + 1}`} (${slideIndex + 1}/${item.slides.length})`
    : t('no_slide_displayed');
  return (
    <div class="live-indicator" id="live-indicator" data-mode={mode} role="status">
      <div class="live-indicator-head">
        <span class="on-air-mark">{t('on_air')}</span>
        <strong class="live-mode-name" id="live-mode">
          {t(`mode_${mode}`)}
        </strong>
      </div>
      <div class="live-now-text" id="live-current">
        {source}
      </div>
    </div>
  );
}

function backgroundChoices(context: StudioContext): { label: string; value: LiveBackground; thumb?: string }[] {
  const media = context.media_assets ?? {};
  const of = (type: LiveBackground['type'], entry: MediaEntry, fallback = ''): LiveBackground => ({ type, source: entry.value ?? fallback, fit: 'cover', dim: false });
  return [
    { label: t('no_background'), value: { type: 'none', source: '', fit: 'cover', dim: false } },
    ...(media.colors ?? []).map((c) => ({ label: c.label ?? '', value: of('color', c, '#111827') })),
    ...(media.images ?? []).map((c) => ({ label: c.label ?? '', thumb: c.thumbnail, value: of('image', c) })),
    ...(media.videos ?? []).map((c) => ({ label: c.label ?? '', thumb: c.thumbnail, value: of('video', c) })),
  ];
}

interface ModeButtonProps {
  mode: 'black' | 'blank' | 'logo' | 'clear';
  active: boolean;
  keyName: string;
  hint?: string;
  onPress: () => void;
}

function ModeButton({ mode, active, keyName, hint, onPress }: ModeButtonProps) {
  return (
    <button
      class={`mode-button ${mode === 'black' ? 'danger' : ''} ${active ? 'active' : ''}`}
      aria-pressed={active}
      onClick={onPress}
      title={hint ? `${hint} (${keyName})` : keyName}
      id={`${mode}-button`}
      data-mode={mode}
    >
      <span class="mode-button-name">
        {t(mode)} <kbd>{keyName}</kbd>
      </span>
      {hint && <small class="mode-hint">{hint}</small>}
    </button>
  );
}

export interface LivePanelProps {
  context: StudioContext;
  model: StudioModel;
  live: LiveComposition;
  hasLogo: boolean;
}

/** The cameras of the media page: each can go on air full screen or beside the text. */
function CameraChoices({ context, live, failed }: { context: StudioContext; live: LiveComposition; failed: boolean }) {
  useCameras(); // a phone saved as a feed in this page joins the choices at once
  const listed = feedChoices(context);
  const choices = [...listed, ...newPhoneFeeds(listed.map((feed) => feed.id))];
  if (choices.length === 0) return null;
  const onAir = live.feed;
  const show = (feed: LiveFeed, layout: LiveFeed['layout']) => live.showFeed({ ...feed, layout });
  return (
    <>
      <h3>{t('cameras')}</h3>
      <ul class="camera-choices" id="camera-choices">
        {choices.map((feed) => {
          const active = onAir?.id === feed.id;
          return (
            <li key={feed.id} class={`camera-choice ${active ? 'active' : ''}`} data-feed={feed.id} data-feed-name={feed.name}>
              <span class="camera-name">{feed.name}</span>
              <button class={`camera-full ${active && onAir?.layout === 'full' ? 'active' : ''}`} aria-pressed={active && onAir?.layout === 'full'} onClick={() => show(feed, 'full')}>
                {t('camera_full')}
              </button>
              <button class={`camera-pip ${active && onAir?.layout === 'pip' ? 'active' : ''}`} aria-pressed={active && onAir?.layout === 'pip'} onClick={() => show(feed, 'pip')}>
                {t('camera_pip')}
              </button>
              {active && (
                <button class="camera-off danger" onClick={() => live.showFeed(null)}>
                  {t('camera_off')}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {failed && (
        <p class="warning-line" id="camera-failed" role="alert">
          {t('camera_failed')}
        </p>
      )}
    </>
  );
}

export function LivePanel({ context, model, live, hasLogo }: LivePanelProps) {
  const { onAir, liveState } = live;
  // One stream hub for the page: the Studio's cameras are published through it, and the preview
  // shows them from it.
  const hubRef = useRef<FeedStreamHub | null>(null);
  const hub = () => (hubRef.current ??= new FeedStreamHub({ token: context.output_token }));
  const cameras = useRef<StudioCameras | null>(null);
  const [cameraFailed, setCameraFailed] = useState(false);
  useEffect(() => {
    cameras.current ??= new StudioCameras(hub);
    const feed = live.feed;
    void cameras.current.sync(feed, feed ? feedConfig(context, feed.id) : {}).then((ok) => setCameraFailed(!ok));
  }, [live.feed?.id, live.feed?.type]);
  // Paired phones go out through the same hub, under the ids of their feeds.
  useEffect(() => {
    const feeds = context.media_assets?.feeds ?? [];
    void resumePhoneFeeds(feeds);
    return publishPhoneFeeds(feeds, hub);
  }, []);
  useEffect(
    () => () => {
      cameras.current?.release();
      hubRef.current?.close();
    },
    [],
  );
  const mode = liveState?.mode ?? onAir.mode;
  const nextSlide = liveState?.next ?? null;
  const background = onAir.background;
  return (
    <aside class="panel studio-live">
      <h2>{t('live')}</h2>
      <LivePreview state={liveState} hub={hub} />
      <LiveIndicator state={liveState} model={model} onAir={onAir} />
      <div class="live-next">
        <span class="muted">{t('next_slide')}</span>
        <span class="live-next-text" id="live-next">
          {nextSlide ? slideSummary(nextSlide) : '—'}
        </span>
      </div>
      <div class="live-nav">
        <button onClick={() => live.move(-1)} title="← ↑ PageUp" id="prev-button">
          ‹ {t('previous')}
        </button>
        <button onClick={() => live.move(1)} title="→ ↓ PageDown Space" id="next-button">
          {t('next')} ›
        </button>
      </div>
      <div class="live-modes">
        <ModeButton mode="black" active={mode === 'black'} keyName="B" onPress={() => live.toggle('black')} />
        <ModeButton mode="blank" active={mode === 'blank'} keyName="C" hint={t('blank_hint')} onPress={() => live.toggle('blank')} />
        <ModeButton mode="logo" active={mode === 'logo'} keyName="L" hint={hasLogo ? undefined : t('no_logo')} onPress={() => live.toggle('logo')} />
        <ModeButton mode="clear" active={mode === 'clear'} keyName="Esc" hint={t('clear_hint')} onPress={() => live.clear()} />
      </div>
      {live.refusal === 'no_logo' && (
        <p class="warning-line" id="logo-missing" role="alert">
          {t('no_logo_chosen')}{' '}
          <a href="/media/" target="_blank" rel="noopener" id="pick-logo">
            {t('pick_logo')}
          </a>
        </p>
      )}
      <h3>{t('background')}</h3>
      <div class="background-grid">
        {backgroundChoices(context).map((entry) => {
          const active = entry.value.type === background.type && entry.value.source === background.source;
          return (
            <button
              key={`${entry.value.type}:${entry.value.source}`}
              class={`background-chip ${active ? 'active' : ''}`}
              title={entry.label}
              onClick={() => live.setBackground(entry.value)}
              style={entry.value.type === 'color' ? { background: entry.value.source } : undefined}
            >
              {entry.thumb && entry.value.type === 'image' ? <img src={entry.thumb} alt="" loading="lazy" /> : <span>{entry.label}</span>}
            </button>
          );
        })}
      </div>
      {overlayChoices(context).length > 0 && (
        <>
          <h3>{t('overlays')}</h3>
          <div class="background-grid overlay-grid">
            {overlayChoices(context).map(({ label, overlay }) => {
              const active = live.overlays.some((o) => o.source === overlay.source);
              return (
                <button
                  key={overlay.source}
                  class={`background-chip overlay-chip ${active ? 'active' : ''}`}
                  title={label}
                  aria-pressed={active}
                  data-overlay={label}
                  onClick={() => live.toggleOverlay(overlay)}
                >
                  {overlay.media_type === 'image' ? <img src={overlay.source} alt="" loading="lazy" /> : <span>{label}</span>}
                </button>
              );
            })}
          </div>
        </>
      )}
      <CameraChoices context={context} live={live} failed={cameraFailed} />
      <details class="shortcuts">
        <summary>{t('keyboard_shortcuts')}</summary>
        <p>
          → ↓ PageDown Space: {t('next')} · ← ↑ PageUp: {t('previous')} · B: {t('black')} · C: {t('blank')} · L: {t('logo')} · Esc: {t('clear')}
        </p>
      </details>
    </aside>
  );
}
