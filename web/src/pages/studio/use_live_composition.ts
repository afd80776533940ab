// The Studio's live composition: what is on air, and the actions that change it (go live, move,
// toggle a cover mode, clear, choose a background, obey a remote command). Every change is composed
// into one live state and published through the page's LiveLink; the rules themselves live in
// live/composition.ts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { LiveLink, type LinkStatus } from '../../live/connection';
import {
  adoptState,
  applyChange,
  type Change,
  commandPlan,
  goLivePlan,
  movePlan,
  NO_BACKGROUND,
  type OnAir,
  type Plan,
  type Refusal,
  togglePlan,
} from '../../live/composition';
import { isLiveState, type LiveBackground, type LiveFeed, type LiveOverlay, type LiveState, type RemoteCommand } from '../../live/state';
import { composeState, type StudioModel } from '../../live/studio_model';
import type { SlideShowControl } from '../powerpoint';

export interface CompositionOptions {
  /** The Studio model of this render; every action works on the newest one. */
  model: StudioModel;
  token: string | null | undefined;
  logo: { source: string; media_type: string } | null;
  /** The item the preview shows; moves follow it into the worship order. */
  selectedKey: string | null;
  onSelect: (key: string) => void;
}

export interface LiveComposition {
  onAir: OnAir;
  /** The state published (or adopted) last; null until there is one. */
  liveState: LiveState | null;
  status: LinkStatus;
  /** The last action that was refused, until the next one succeeds. */
  refusal: Refusal | null;
  /** Set while a native slide show runs: next and previous drive it instead of the slides. */
  slideShow: { current: SlideShowControl | null };
  goLive(key: string, slideIndex: number): void;
  move(direction: 1 | -1): void;
  toggle(mode: 'black' | 'blank' | 'logo'): void;
  clear(): void;
  setBackground(background: LiveBackground): void;
  /** The overlays on air now, by source. */
  overlays: LiveOverlay[];
  /** Puts an overlay on air, or takes it off. */
  toggleOverlay(overlay: LiveOverlay): void;
  /** The camera on air, or null. */
  feed: LiveFeed | null;
  /** Puts a camera on air (full screen or beside the text), or takes it off with null. */
  showFeed(feed: LiveFeed | null): void;
}

export function useLiveComposition(options: CompositionOptions): LiveComposition {
  const { model, logo } = options;
  const [onAir, setOnAir] = useState<OnAir>({ position: null, mode: 'clear', background: NO_BACKGROUND });
  const [liveState, setLiveState] = useState<LiveState | null>(null);
  const [status, setStatus] = useState<LinkStatus>('connecting');
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [overlays, setOverlays] = useState<LiveOverlay[]>([]);
  const shownOverlays = useRef<LiveOverlay[]>([]);
  const [feed, setFeed] = useState<LiveFeed | null>(null);
  const shownFeed = useRef<LiveFeed | null>(null);
  // The newest composition lives in a ref so that key presses and remote commands act on what is
  // on air now, not on what the last render saw.
  const live = useRef({ onAir, updatedAt: 0, adopted: false });
  const slideShow = useRef<SlideShowControl | null>(null);
  const link = useRef<LiveLink | null>(null);
  const latest = useRef(options);
  latest.current = options;

  const publish = (change: Change) => {
    const next = applyChange(live.current.onAir, change);
    const state = composeState({
      items: model.items,
      order: model.order,
      position: next.position,
      mode: next.mode,
      background: next.background,
      logo,
      overlays: shownOverlays.current,
      feed: shownFeed.current,
      previousUpdatedAt: live.current.updatedAt,
    });
    live.current = { onAir: next, updatedAt: state.updatedAt, adopted: true };
    link.current?.publish(state);
    setOnAir(next);
    setLiveState(state);
  };

  const carryOut = (plan: Plan | Refusal | null) => {
    if (plan === null) return;
    if (typeof plan === 'string') return setRefusal(plan);
    setRefusal(null);
    if (plan.add) model.items.set(plan.add.key, plan.add);
    publish(plan.change);
    if (plan.select) latest.current.onSelect(plan.select);
  };

  const move = (direction: 1 | -1) => {
    if (slideShow.current?.playing) return slideShow.current.advance(direction);
    carryOut(movePlan(model, live.current.onAir, direction, latest.current.selectedKey));
  };

  const obey = (command: RemoteCommand) => {
    if (command.action === 'open_playlist') {
      const id = Number(command.playlistId);
      // What is on air stays on the outputs: the reloaded Studio takes it over from the relay.
      if (Number.isInteger(id) && id > 0) window.location.assign(`/studio?playlist_id=${id}`);
      return;
    }
    if (command.action === 'clear') {
      shownFeed.current = null;
      setFeed(null);
    }
    if ((command.action === 'next' || command.action === 'previous') && slideShow.current?.playing) {
      return slideShow.current.advance(command.action === 'next' ? 1 : -1);
    }
    carryOut(commandPlan(model, live.current.onAir, command, latest.current.selectedKey, logo !== null));
  };

  const adopt = (state: LiveState) => {
    // After a reload the relay replays what is on air; pick it up so the outputs do not jump.
    const current = live.current;
    if (current.adopted || !isLiveState(state)) return;
    const onAirNow = adoptState(model, state);
    live.current = { onAir: onAirNow, updatedAt: Math.max(current.updatedAt, state.updatedAt), adopted: true };
    shownOverlays.current = Array.isArray(state.overlays) ? state.overlays : [];
    setOverlays(shownOverlays.current);
    shownFeed.current = state.feed && typeof state.feed === 'object' && typeof state.feed.id === 'string' ? state.feed : null;
    setFeed(shownFeed.current);
    setOnAir(onAirNow);
    setLiveState(state);
    const key = onAirNow.position?.key;
    if (key && (model.items.get(key)?.orderIndex ?? -1) >= 0) latest.current.onSelect(key);
  };

  const obeyRef = useRef(obey);
  obeyRef.current = obey;
  const adoptRef = useRef(adopt);
  adoptRef.current = adopt;
  const publishRef = useRef(publish);
  publishRef.current = publish;

  useEffect(() => {
    const current = new LiveLink({
      token: options.token,
      role: 'studio',
      onStatus: setStatus,
      onCommand: (command) => obeyRef.current(command),
      onState: (state) => adoptRef.current(state),
      onSynced: (state) => {
        // Nothing on air anywhere: a standby state tells the stage the order and its first item.
        // A picture that is on air (even one of another order) is left alone until the operator acts.
        const idle = !state || !state.item || state.mode === 'clear';
        const { onAir: now } = live.current;
        if (idle && latest.current.model.order.length > 0 && !now.position && now.mode === 'clear') publishRef.current({});
      },
    });
    link.current = current;
    return () => current.close();
  }, []);

  return {
    onAir,
    liveState,
    status,
    refusal,
    slideShow,
    goLive: (key, slideIndex) => carryOut(goLivePlan(model, key, slideIndex)),
    move,
    toggle: (mode) => carryOut(togglePlan(live.current.onAir, mode, logo !== null)),
    clear: () => {
      // Clear means nothing of the service, the camera included.
      shownFeed.current = null;
      setFeed(null);
      carryOut({ change: { mode: 'clear' } });
    },
    setBackground: (background) => carryOut({ change: { background } }),
    overlays,
    toggleOverlay: (overlay) => {
      const current = shownOverlays.current;
      const next = current.some((o) => o.source === overlay.source)
        ? current.filter((o) => o.source !== overlay.source)
        : [...current, overlay];
      shownOverlays.current = next;
      setOverlays(next);
      publish({});
    },
    feed,
    showFeed: (next) => {
      shownFeed.current = next;
      setFeed(next);
      setRefusal(null);
      // A camera goes on air like a slide: a cleared screen comes back to show it.
      publish(next && live.current.onAir.mode === 'clear' ? { mode: 'text' } : {});
    },
  };
}
