// How the operator's keys and buttons and the remote's commands change what is on air. Pure, so
// that every rule is tested without a page: the Studio's hook (pages/studio/use_live_composition.ts)
// applies the plan, composes the live state and publishes it.
import type { LiveBackground, LiveMode, LiveState, RemoteCommand } from './state';
import { type Position, step, type StudioItem, type StudioModel } from './studio_model';

export const NO_BACKGROUND: LiveBackground = { type: 'none', source: '', fit: 'cover', dim: false };

/** What the operator has put on air: the slide (or none), the mode and the chosen background. */
export interface OnAir {
  position: Position | null;
  mode: LiveMode;
  background: LiveBackground;
}

/** A change of what is on air; members left out stay as they are. */
export interface Change {
  position?: Position | null;
  mode?: LiveMode;
  background?: LiveBackground;
}

/** A change to publish, and the item the Studio's preview should select with it. */
export interface Plan {
  change: Change;
  select?: string;
  /** An item that exists for this plan only (a message), put into the model before the change. */
  add?: StudioItem;
}

/** The key of the one-off message slide; a newer message replaces the older one. */
export const MESSAGE_KEY = 'message';

/**
 * A text message as a slide of its own, outside the worship order and the library. The lower third
 * sits at the bottom in a smaller size on every output (the overlay draws its own lower third).
 */
export function messagePlan(text: unknown, placement: unknown): Plan | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const lowerThird = placement !== 'full';
  const item: StudioItem = {
    key: MESSAGE_KEY,
    title: text.trim().split('\n')[0].slice(0, 80),
    type: 'message',
    collection: '',
    category: '',
    slides: [{ text: text.trim(), label: '' }],
    textStyle: lowerThird ? { vertical_align: 'bottom', font_size: 54 } : {},
    missing: false,
    orderIndex: -1,
  };
  return { change: { position: { key: MESSAGE_KEY, slideIndex: 0 }, mode: 'text' }, add: item };
}

/** Why a wanted change was not made; the Studio says so instead of showing something else. */
export type Refusal = 'no_logo';

export function applyChange(onAir: OnAir, change: Change): OnAir {
  return {
    position: change.position !== undefined ? change.position : onAir.position,
    mode: change.mode ?? onAir.mode,
    background: change.background ?? onAir.background,
  };
}

/** A slide goes on air as text. */
export function goLivePlan(model: StudioModel, key: string, slideIndex: number): Plan | null {
  const item = model.items.get(key);
  if (!item || !Number.isInteger(slideIndex) || slideIndex < 0 || slideIndex >= item.slides.length) return null;
  return { change: { position: { key, slideIndex }, mode: 'text' }, select: key };
}

/**
 * Next (1) or previous (-1). With nothing on air the selected item (else the order's first) starts.
 * Black and logo stay on while the operator moves underneath; blank and clear give way to the text,
 * also at either end of the order, where the position stays.
 */
export function movePlan(model: StudioModel, onAir: OnAir, direction: 1 | -1, selectedKey: string | null): Plan | null {
  if (!onAir.position) {
    const start = selectedKey ? model.items.get(selectedKey) : model.order[0];
    return start && start.slides.length > 0 ? goLivePlan(model, start.key, 0) : null;
  }
  const keepCover = onAir.mode === 'black' || onAir.mode === 'logo';
  const target = step(model.items, model.order, onAir.position, direction);
  if (target) {
    const inOrder = (model.items.get(target.key)?.orderIndex ?? -1) >= 0;
    return { change: { position: target, mode: keepCover ? onAir.mode : 'text' }, ...(inOrder ? { select: target.key } : {}) };
  }
  if (!keepCover && onAir.mode !== 'text') return { change: { mode: 'text' } };
  return null;
}

/**
 * A cover mode's button: on, or off again when it is already on (back to the text, or to clear
 * when no slide is placed). The logo cannot go on without a logo: black in its place would look
 * like a fault on the screen.
 */
export function togglePlan(onAir: OnAir, wanted: 'black' | 'blank' | 'logo', hasLogo: boolean): Plan | Refusal {
  if (onAir.mode === wanted) return { change: { mode: onAir.position ? 'text' : 'clear' } };
  if (wanted === 'logo' && !hasLogo) return 'no_logo';
  return { change: { mode: wanted } };
}

/** A remote command as the operator's own action; unknown or invalid commands change nothing. */
export function commandPlan(
  model: StudioModel,
  onAir: OnAir,
  command: RemoteCommand,
  selectedKey: string | null,
  hasLogo: boolean,
): Plan | Refusal | null {
  switch (command.action) {
    case 'next':
      return movePlan(model, onAir, 1, selectedKey);
    case 'previous':
      return movePlan(model, onAir, -1, selectedKey);
    case 'black':
    case 'blank':
    case 'logo':
      return togglePlan(onAir, command.action, hasLogo);
    case 'clear':
      return { change: { mode: 'clear' } };
    case 'goto':
      return goLivePlan(model, command.itemKey, command.slideIndex);
    case 'message':
      return messagePlan(command.text, command.placement);
    default:
      return null;
  }
}

/**
 * What is on air according to a state the relay replayed after a reload, so that the outputs do not
 * jump: its item when this page knows it (else nothing, and text becomes clear), its mode and its
 * background. Item keys are unique within one worship order only, so an item of another order that
 * happens to share the key (and not its title) counts as unknown.
 */
export function adoptState(model: StudioModel, state: LiveState): OnAir {
  const key = state.item?.key;
  const known = key ? model.items.get(key) : undefined;
  const position = key && known && known.title === state.item?.title ? { key, slideIndex: state.slideIndex } : null;
  const background = state.background && state.background.type !== 'none' ? state.background : NO_BACKGROUND;
  const mode = position ? state.mode : state.mode === 'text' ? 'clear' : state.mode;
  return { position, mode, background };
}
