// The rules by which the operator's actions and the remote's commands change what is on air.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  adoptState,
  applyChange,
  commandPlan,
  goLivePlan,
  movePlan,
  NO_BACKGROUND,
  type OnAir,
  type Plan,
  type Refusal,
  togglePlan,
} from '../src/live/composition';
import { emptyState, type LiveMode, type RemoteCommand } from '../src/live/state';
import { buildStudioModel } from '../src/live/studio_model';
import { ORDER, SONGS } from './fixture';

const model = buildStudioModel(SONGS, ORDER);
const at = (key: string | null, slideIndex = 0, mode: LiveMode = 'text'): OnAir => ({
  position: key ? { key, slideIndex } : null,
  mode,
  background: NO_BACKGROUND,
});
/** What is on air after a plan, or the refusal, or "unchanged". */
const after = (onAir: OnAir, plan: Plan | Refusal | null) => {
  if (plan === null) return 'unchanged';
  if (typeof plan === 'string') return plan;
  const next = applyChange(onAir, plan.change);
  return { key: next.position?.key ?? null, slide: next.position?.slideIndex ?? null, mode: next.mode, select: plan.select ?? null };
};

describe('next and previous', () => {
  const cases: { why: string; from: OnAir; direction: 1 | -1; selected?: string | null; expect: ReturnType<typeof after> }[] = [
    { why: 'nothing on air starts the selected item', from: at(null, 0, 'clear'), direction: 1, selected: 'detail:2', expect: { key: 'detail:2', slide: 0, mode: 'text', select: 'detail:2' } },
    { why: 'nothing selected starts the order', from: at(null, 0, 'clear'), direction: -1, selected: null, expect: { key: 'detail:1', slide: 0, mode: 'text', select: 'detail:1' } },
    { why: 'a selected item without slides starts nothing', from: at(null, 0, 'clear'), direction: 1, selected: 'detail:3', expect: 'unchanged' },
    { why: 'crossing into the next item selects it', from: at('detail:1', 2), direction: 1, expect: { key: 'detail:2', slide: 0, mode: 'text', select: 'detail:2' } },
    { why: 'within a library song nothing is selected', from: at('song:101', 0), direction: 1, expect: { key: 'song:101', slide: 1, mode: 'text', select: null } },
    { why: 'black stays on while moving underneath', from: at('detail:1', 0, 'black'), direction: 1, expect: { key: 'detail:1', slide: 1, mode: 'black', select: 'detail:1' } },
    { why: 'logo stays on while moving underneath', from: at('detail:1', 1, 'logo'), direction: -1, expect: { key: 'detail:1', slide: 0, mode: 'logo', select: 'detail:1' } },
    { why: 'blank gives way to the text', from: at('detail:1', 0, 'blank'), direction: 1, expect: { key: 'detail:1', slide: 1, mode: 'text', select: 'detail:1' } },
    { why: 'clear at the end of the order shows the last slide again', from: at('detail:5', 0, 'clear'), direction: 1, expect: { key: 'detail:5', slide: 0, mode: 'text', select: null } },
    { why: 'text at the end of the order stays', from: at('detail:5', 0), direction: 1, expect: 'unchanged' },
    { why: 'black at the start of the order stays', from: at('detail:1', 0, 'black'), direction: -1, expect: 'unchanged' },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(after(c.from, movePlan(model, c.from, c.direction, c.selected ?? null)), c.expect));
  }
});

describe('the cover modes', () => {
  const cases: { why: string; from: OnAir; wanted: 'black' | 'blank' | 'logo'; hasLogo: boolean; mode: LiveMode | Refusal }[] = [
    { why: 'black goes on', from: at('detail:1'), wanted: 'black', hasLogo: false, mode: 'black' },
    { why: 'black again goes back to the text', from: at('detail:1', 0, 'black'), wanted: 'black', hasLogo: false, mode: 'text' },
    { why: 'blank again with no slide placed goes to clear', from: at(null, 0, 'blank'), wanted: 'blank', hasLogo: false, mode: 'clear' },
    { why: 'blank replaces black', from: at('detail:1', 0, 'black'), wanted: 'blank', hasLogo: false, mode: 'blank' },
    { why: 'logo goes on when a logo is chosen', from: at('detail:1'), wanted: 'logo', hasLogo: true, mode: 'logo' },
    { why: 'logo without a logo is refused, not black', from: at('detail:1'), wanted: 'logo', hasLogo: false, mode: 'no_logo' },
    { why: 'logo can always be turned off', from: at('detail:1', 0, 'logo'), wanted: 'logo', hasLogo: false, mode: 'text' },
  ];
  for (const c of cases) {
    test(c.why, () => {
      const plan = togglePlan(c.from, c.wanted, c.hasLogo);
      assert.deepEqual(typeof plan === 'string' ? plan : applyChange(c.from, plan.change).mode, c.mode);
    });
  }
});

describe('remote commands act as the operator would', () => {
  const from = at('detail:2', 0);
  const cases: { command: RemoteCommand; expect: ReturnType<typeof after> }[] = [
    { command: { action: 'next' }, expect: { key: 'detail:2', slide: 1, mode: 'text', select: 'detail:2' } },
    { command: { action: 'previous' }, expect: { key: 'detail:1', slide: 2, mode: 'text', select: 'detail:1' } },
    { command: { action: 'black' }, expect: { key: 'detail:2', slide: 0, mode: 'black', select: null } },
    { command: { action: 'logo' }, expect: 'no_logo' },
    { command: { action: 'clear' }, expect: { key: 'detail:2', slide: 0, mode: 'clear', select: null } },
    { command: { action: 'goto', itemKey: 'detail:4', slideIndex: 1 }, expect: { key: 'detail:4', slide: 1, mode: 'text', select: 'detail:4' } },
    { command: { action: 'goto', itemKey: 'detail:4', slideIndex: 2 }, expect: 'unchanged' }, // past its slides
    { command: { action: 'goto', itemKey: 'detail:4', slideIndex: -1 }, expect: 'unchanged' },
    { command: { action: 'goto', itemKey: 'detail:4', slideIndex: 0.5 }, expect: 'unchanged' },
    { command: { action: 'goto', itemKey: 'detail:99', slideIndex: 0 }, expect: 'unchanged' },
    { command: { action: 'shutdown' } as unknown as RemoteCommand, expect: 'unchanged' },
    { command: { action: 'message', text: 'Parkir penuh' }, expect: { key: 'message', slide: 0, mode: 'text', select: null } },
    { command: { action: 'message', text: '   ' }, expect: 'unchanged' },
    { command: { action: 'message', text: 7 } as unknown as RemoteCommand, expect: 'unchanged' },
    { command: { action: 'open_playlist', playlistId: 3 }, expect: 'unchanged' }, // the page navigates instead
  ];
  for (const c of cases) {
    test(JSON.stringify(c.command), () => assert.deepEqual(after(from, commandPlan(model, from, c.command, null, false)), c.expect));
  }
  test('a message is a slide of its own, at the bottom unless full-screen, and lifts black', () => {
    const cases = [
      { placement: undefined, style: { vertical_align: 'bottom', font_size: 54 } },
      { placement: 'lower_third' as const, style: { vertical_align: 'bottom', font_size: 54 } },
      { placement: 'full' as const, style: {} },
    ];
    for (const c of cases) {
      const plan = commandPlan(model, at('detail:1', 0, 'black'), { action: 'message', text: ' Mobil B 1234 \n ditunggu ', placement: c.placement }, null, false) as Plan;
      assert.equal(plan.change.mode, 'text');
      assert.deepEqual(plan.add?.slides, [{ text: 'Mobil B 1234 \n ditunggu', label: '' }]);
      assert.deepEqual(plan.add?.textStyle, c.style);
      assert.equal(plan.add?.orderIndex, -1);
    }
  });
  test('a valid goto is the same as clicking the slide', () => {
    assert.deepEqual(commandPlan(model, from, { action: 'goto', itemKey: 'detail:1', slideIndex: 1 }, null, false), goLivePlan(model, 'detail:1', 1));
  });
});

describe('taking over what is on air after a reload', () => {
  const BLUE = { type: 'color' as const, source: '#1e3a8a', fit: 'cover' as const, dim: false };
  const cases: { why: string; state: Partial<ReturnType<typeof emptyState>>; expect: OnAir }[] = [
    {
      why: 'a known item keeps its slide, mode and background',
      state: { mode: 'blank', item: { key: 'detail:2', title: 'Pengumuman', type: 'text' }, slideIndex: 1, background: BLUE },
      expect: { position: { key: 'detail:2', slideIndex: 1 }, mode: 'blank', background: BLUE },
    },
    {
      why: 'an item of another order is not placed, and its text becomes clear',
      state: { mode: 'text', item: { key: 'detail:77', title: 'Lain', type: 'song' }, slideIndex: 0 },
      expect: { position: null, mode: 'clear', background: NO_BACKGROUND },
    },
    {
      why: 'an item of another order that shares the key but not the title is not placed',
      state: { mode: 'text', item: { key: 'detail:2', title: 'Selamat datang', type: 'text' }, slideIndex: 0 },
      expect: { position: null, mode: 'clear', background: NO_BACKGROUND },
    },
    {
      why: 'a cover mode stays on without an item',
      state: { mode: 'black', item: null },
      expect: { position: null, mode: 'black', background: NO_BACKGROUND },
    },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(adoptState(model, { ...emptyState(), updatedAt: 5, ...c.state }), c.expect));
  }
});
