// The full song page for creating and editing one song: the Library's song editor on a page of its own.
import '../live/live.css';
import './library.css';
import { render } from 'preact';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { SongEditor, type MediaEntry } from '../library/editor';
import { lt } from '../library/labels';
import { songFrom, type Song } from '../library/songs';

interface EditorContext extends BaseContext {
  song?: Partial<Song> & { id: number | null };
  is_new?: boolean;
  collections?: string[];
  categories?: string[];
  media_assets?: { images?: MediaEntry[] };
}

const context = boot<EditorContext>();
document.documentElement.classList.add('library-page');
const stored = context.song && context.song.id !== null && !context.is_new ? songFrom({ ...context.song, id: context.song.id }) : null;
const action = stored ? `/song/${stored.id}/edit` : '/song/create';

function SongPage() {
  return (
    <div class="song-page-shell">
      <header class="studio-bar">
        <AppNav current="library" />
        <strong class="page-title">{stored ? stored.title : lt('new_song')}</strong>
      </header>
      <section class="panel">
        <SongEditor
          song={stored}
          collections={context.collections ?? []}
          categories={context.categories ?? []}
          model={null}
          images={context.media_assets?.images ?? []}
          formAction={action}
          onSaved={() => window.location.assign('/library')}
          onCancel={() => window.location.assign(stored ? `/song/${stored.id}` : '/library')}
        />
      </section>
    </div>
  );
}

render(<SongPage />, appRoot());
