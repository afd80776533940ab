// One song's page: its fields and its slides as they will go live.
import './library.css';
import { render } from 'preact';
import { AppNav } from '../lib/app_nav';
import { boot } from '../lib/boot';
import { appRoot, type BaseContext } from '../lib/context';
import { songSlides } from '../lib/lyrics';
import { lt } from '../library/labels';
import { songFrom, type Song } from '../library/songs';

interface DetailContext extends BaseContext {
  song?: Partial<Song> & { id: number };
}

const context = boot<DetailContext>();
document.documentElement.classList.add('library-page');
const song = songFrom(context.song ?? { id: 0 });

function Detail() {
  const facts: [string, string][] = [
    [lt('collection'), song.collection],
    [lt('category'), song.category],
    [lt('key'), song.key],
    [lt('tempo'), String(song.tempo ?? '')],
    [lt('note'), song.note],
    [lt('created'), song.created_at ? song.created_at.slice(0, 10) : '—'],
  ];
  return (
    <div class="song-page-shell">
      <header class="studio-bar">
        <AppNav current="library" />
        <strong class="page-title">{song.title}</strong>
        {song.is_favorite && <span title={lt('favorite')}>★</span>}
        <span class="spacer" />
        <a class="button small" href={`/song/${song.id}/edit`} id="edit-song">{lt('edit')}</a>
      </header>
      <section class="panel song-facts">
        <dl>
          {facts.map(([name, value]) => (
            <div key={name}><dt>{name}</dt><dd>{value || '—'}</dd></div>
          ))}
        </dl>
        {song.chord && <pre class="chords">{song.chord}</pre>}
      </section>
      <section class="panel">
        <h2>{lt('slides_preview')}</h2>
        <div class="slide-grid" id="detail-slides">
          {songSlides(song.lyrics).map((slide, index) => (
            <div class="slide-card" key={index}>
              <span class="slide-label">{slide.label || `${index + 1}`}</span>
              <span class="slide-text">{slide.text}</span>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}

render(<Detail />, appRoot());
