// The user's appearance settings: `theme` ("light" or the dark default) and `primary_color`.
import type { AppSettings } from './context';

export function applyTheme(settings: AppSettings | null | undefined): void {
  const root = document.documentElement;
  root.dataset.theme = settings?.theme === 'light' ? 'light' : 'dark';
  const color = settings?.primary_color ?? '';
  if (/^#[0-9a-f]{6}$/i.test(color)) root.style.setProperty('--primary', color);
}
