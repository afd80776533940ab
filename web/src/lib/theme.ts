// The user's appearance settings: `theme` ("light", "system" — the operating system's choice, followed
// while the page is open — or the dark default), `primary_color` and `font`.
import type { AppSettings } from './context';

let systemQuery: MediaQueryList | null = null;
let followSystem = false;

function shownTheme(theme: string | null | undefined): 'light' | 'dark' {
  if (theme === 'light') return 'light';
  if (theme !== 'system') return 'dark';
  return window.matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

export function applyTheme(settings: AppSettings | null | undefined): void {
  const root = document.documentElement;
  root.dataset.theme = shownTheme(settings?.theme);
  followSystem = settings?.theme === 'system';
  if (followSystem && !systemQuery && window.matchMedia) {
    systemQuery = window.matchMedia('(prefers-color-scheme: light)');
    systemQuery.addEventListener('change', () => {
      if (followSystem) root.dataset.theme = systemQuery?.matches ? 'light' : 'dark';
    });
  }
  const color = settings?.primary_color ?? '';
  if (/^#[0-9a-f]{6}$/i.test(color)) root.style.setProperty('--primary', color);
  const font = (settings?.font ?? '').trim();
  // A family name only: quotes and statement characters would break out of the declaration.
  if (font && /^[\p{L}\p{N} _.-]+$/u.test(font)) root.style.setProperty('--app-font', `'${font}'`);
  else root.style.removeProperty('--app-font');
}
