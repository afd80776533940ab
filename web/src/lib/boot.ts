// What every page does first: the bundled font, and its theme from the user's settings.
import './fonts';
import '../styles/theme.css';
import { readContext, type BaseContext } from './context';
import { applyTheme } from './theme';

export function boot<T extends BaseContext>(): T {
  const context = readContext<T>();
  applyTheme(context.app_settings);
  return context;
}

/** Announces that a state's picture was painted (for the desktop shell's readiness and for timing). */
export function announceDrawn(updatedAt: number): void {
  window.dispatchEvent(
    new CustomEvent('vesperon:drawn', { detail: { updatedAt, at: performance.timeOrigin + performance.now() } }),
  );
}
