// The page's values: the JSON island the server renders into every page.
export interface AppSettings {
  theme?: string | null;
  primary_color?: string | null;
  language?: string | null;
  font?: string | null;
}

export interface BaseContext {
  app_name?: string;
  active_language?: string;
  desktop_app?: boolean;
  app_settings?: AppSettings | null;
}

export function readContext<T extends BaseContext>(): T {
  const node = document.getElementById('vesperon-context');
  try {
    const value = JSON.parse(node?.textContent || '{}') as unknown;
    return (value && typeof value === 'object' ? value : {}) as T;
  } catch {
    return {} as T;
  }
}

/** The page's mount element. */
export function appRoot(): HTMLElement {
  const root = document.getElementById('app');
  if (!root) throw new Error('page has no #app element');
  return root;
}

/** The output token of the page's own URL, when it was opened by token. */
export function urlToken(): string | null {
  const token = new URLSearchParams(window.location.search).get('token');
  return token && token.trim() !== '' ? token : null;
}
