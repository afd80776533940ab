// The navigation between the operator's pages, the same on each of them. A page passes its own name
// so its link shows as the current one.
import { readContext } from './context';

export type AppPage = 'studio' | 'library' | 'bible' | 'media' | 'api' | 'setting';

const PAGES: { page: AppPage; href: string; id: string; en: string }[] = [
  { page: 'studio', href: '/studio', id: 'Studio', en: 'Studio' },
  { page: 'library', href: '/library', id: 'Pustaka', en: 'Library' },
  { page: 'bible', href: '/bible/', id: 'Alkitab', en: 'Bible' },
  { page: 'media', href: '/media/', id: 'Media', en: 'Media' },
  { page: 'api', href: '/api/', id: 'API', en: 'API' },
  { page: 'setting', href: '/setting/', id: 'Pengaturan', en: 'Settings' },
];

// Read once per page: the island can hold a whole Library, too much to parse again on every render.
let shown: { language: 'id' | 'en'; appName: string; accounts: boolean } | null = null;

export function AppNav({ current }: { current: AppPage }) {
  if (!shown) {
    const context = readContext();
    // Outside the desktop program operators sign in with accounts of their own, so they can sign out.
    shown = { language: context.active_language === 'en' ? 'en' : 'id', appName: context.app_name ?? 'Vesperon', accounts: !context.desktop_app };
  }
  const { language, appName, accounts } = shown;
  return (
    <nav class="app-nav" aria-label={language === 'en' ? 'Pages' : 'Halaman'}>
      <strong class="brand">{appName}</strong>
      {PAGES.map((entry) => (
        <a
          key={entry.page}
          href={entry.href}
          class={entry.page === current ? 'app-nav-link current' : 'app-nav-link'}
          aria-current={entry.page === current ? 'page' : undefined}
          id={`nav-${entry.page}`}
        >
          {entry[language]}
        </a>
      ))}
      {accounts && (
        <a href="/auth/logout" class="app-nav-link app-nav-signout" id="nav-signout">
          {language === 'en' ? 'Sign out' : 'Keluar'}
        </a>
      )}
    </nav>
  );
}
