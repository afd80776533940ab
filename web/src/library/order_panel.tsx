// The open service order: its items in order, reordered by dragging or with Alt+↑/↓, removed by their
// detail id, extended by songs, text items and presentations, and the report of songs that left the
// Library with their one-click restore. A reorder from a stale page is refused by the server (409); the
// order is then read again, never guessed.
import { useEffect, useState } from 'preact/hooks';
import { getJson, postJson, RequestError } from './api';
import { lt } from './labels';

export interface PlaylistItem {
  id: number;
  sequence: number;
  type: string;
  content: string;
  song: { id: number; title: string; collection: string } | null;
  library_status: string;
  recoverable: boolean;
  presentation: { id?: string; title?: string } | null;
}

export interface Playlist {
  id: number;
  name: string;
  date: string;
  count: number;
  details: PlaylistItem[];
}

interface Missing {
  detail_id: number;
  title: string;
  collection: string;
  recoverable: boolean;
}

interface Presentation {
  id: string;
  title?: string;
}

export interface OrderPanelProps {
  playlist: Playlist;
  onChanged: (playlist: Playlist | null, message?: string) => void;
  onError: (message: string) => void;
  onReload: () => void;
}

function itemTitle(item: PlaylistItem): string {
  if (item.type === 'text') return item.content.split('\n')[0] || '—';
  if (item.type === 'presentation') return item.presentation?.title || item.content || lt('presentation');
  return item.song?.title ?? '—';
}

const TYPE_MARK: Record<string, string> = { song: '♪', text: '¶', presentation: '▭' };

export function OrderPanel({ playlist, onChanged, onError, onReload }: OrderPanelProps) {
  const [dragging, setDragging] = useState<number | null>(null);
  const [text, setText] = useState('');
  const [editing, setEditing] = useState<{ id: number; content: string } | null>(null);
  const [missing, setMissing] = useState<Missing[] | null>(null);
  const [presentations, setPresentations] = useState<Presentation[] | null>(null);
  const [busy, setBusy] = useState(false);
  const base = `/library/${playlist.id}`;

  useEffect(() => {
    setMissing(null);
    setEditing(null);
  }, [playlist.id]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      onError((failure as Error).message);
      if (failure instanceof RequestError && (failure.status === 409 || failure.status === 404)) onReload();
    } finally {
      setBusy(false);
    }
  };

  const reorder = (ids: number[]) =>
    run(async () => {
      const answer = await postJson<{ playlist: Playlist; message: string }>(`${base}/reorder`, { sequence: ids });
      onChanged(answer.playlist, answer.message);
    });

  const move = (from: number, to: number) => {
    if (to < 0 || to >= playlist.details.length || from === to) return;
    const ids = playlist.details.map((item) => item.id);
    const [moved] = ids.splice(from, 1);
    ids.splice(to, 0, moved);
    reorder(ids);
  };

  const remove = (item: PlaylistItem) =>
    run(async () => {
      const answer = await postJson<{ message: string }>(`${base}/remove/${item.id}`);
      onChanged(null, answer.message);
    });

  const addText = () =>
    run(async () => {
      const answer = await postJson<{ playlist: Playlist; message: string }>(`${base}/add-text`, { content: text });
      setText('');
      onChanged(answer.playlist, answer.message);
    });

  const saveText = () =>
    run(async () => {
      if (!editing) return;
      const answer = await postJson<{ playlist: Playlist; message: string }>(`${base}/text/${editing.id}`, { content: editing.content });
      setEditing(null);
      onChanged(answer.playlist, answer.message);
    });

  const checkMissing = () =>
    run(async () => {
      const answer = await postJson<{ playlist: Playlist; missing: Missing[] }>(`${base}/song-sync`);
      setMissing(answer.missing);
      onChanged(answer.playlist);
    });

  const restore = (ids: number[]) =>
    run(async () => {
      const answer = await postJson<{ playlist: Playlist; message: string }>(`${base}/song-sync/restore`, { detail_ids: ids });
      const report = await postJson<{ missing: Missing[] }>(`${base}/song-sync`);
      setMissing(report.missing);
      onChanged(answer.playlist, answer.message);
    });

  const openPresentations = () =>
    run(async () => {
      const answer = await getJson<{ presentations: Presentation[] }>('/library/presentations');
      setPresentations(answer.presentations ?? []);
    });

  const addPresentation = (id: string) =>
    run(async () => {
      const answer = await postJson<{ playlist: Playlist; message: string }>(`${base}/add-presentation`, { presentation_id: id });
      setPresentations(null);
      onChanged(answer.playlist, answer.message);
    });

  const missingCount = playlist.details.filter((item) => item.library_status === 'missing').length;

  return (
    <section class="panel order-detail" aria-busy={busy}>
      <header class="panel-head">
        <h2>{playlist.name}</h2>
        <span class="muted">{playlist.date} · {playlist.count} {lt('items')}</span>
        <span class="spacer" />
        <a class="button small" href={`/studio?playlist_id=${playlist.id}`} id="open-in-studio">{lt('open_in_studio')}</a>
      </header>
      {playlist.details.length === 0 ? (
        <p class="muted">{lt('empty_order')}</p>
      ) : (
        <>
          <p class="muted hint">{lt('drag_hint')}</p>
          <ol class="order-items" id="order-items">
            {playlist.details.map((item, index) => (
              <li
                key={item.id}
                class={`order-item ${dragging === index ? 'dragging' : ''} ${item.library_status === 'missing' ? 'is-missing' : ''}`}
                draggable
                tabIndex={0}
                data-detail-id={item.id}
                data-type={item.type}
                onDragStart={(event) => {
                  setDragging(index);
                  event.dataTransfer?.setData('text/plain', String(index));
                }}
                onDragEnd={() => setDragging(null)}
                onDragOver={(event) => event.preventDefault()}
                onDrop={(event) => {
                  event.preventDefault();
                  const from = Number(event.dataTransfer?.getData('text/plain') ?? dragging);
                  setDragging(null);
                  if (Number.isInteger(from)) move(from, index);
                }}
                onKeyDown={(event) => {
                  if (!event.altKey) return;
                  if (event.key === 'ArrowUp') {
                    event.preventDefault();
                    move(index, index - 1);
                  } else if (event.key === 'ArrowDown') {
                    event.preventDefault();
                    move(index, index + 1);
                  }
                }}
              >
                <span class="order-type" aria-hidden="true">{TYPE_MARK[item.type] ?? '•'}</span>
                <span class="order-title">{itemTitle(item)}</span>
                {item.library_status === 'missing' && <span class="missing" title={lt('missing_songs')}>!</span>}
                {item.type === 'text' && (
                  <button type="button" class="small" onClick={() => setEditing({ id: item.id, content: item.content })}>{lt('edit')}</button>
                )}
                <button type="button" class="small" title={lt('move_up')} onClick={() => move(index, index - 1)} disabled={index === 0}>↑</button>
                <button type="button" class="small" title={lt('move_down')} onClick={() => move(index, index + 1)} disabled={index === playlist.details.length - 1}>↓</button>
                <button type="button" class="small danger" onClick={() => remove(item)}>{lt('remove')}</button>
              </li>
            ))}
          </ol>
        </>
      )}
      {editing && (
        <div class="text-edit">
          <textarea rows={4} value={editing.content} onInput={(e) => setEditing({ ...editing, content: (e.currentTarget as HTMLTextAreaElement).value })} />
          <button type="button" class="active" onClick={saveText}>{lt('save')}</button>
          <button type="button" onClick={() => setEditing(null)}>{lt('cancel')}</button>
        </div>
      )}
      <div class="order-add">
        <label class="wide">{lt('text_item')}
          <textarea rows={3} id="text-item" value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
        <button type="button" onClick={addText} disabled={text.trim() === ''} id="add-text">{lt('add_text')}</button>
        <button type="button" onClick={openPresentations} id="add-presentation">{lt('add_presentation')}</button>
        <button type="button" onClick={checkMissing} id="check-missing">
          {lt('check_missing')}{missingCount > 0 ? ` (${missingCount})` : ''}
        </button>
      </div>
      {presentations && (
        <div class="picker" id="presentation-picker">
          {presentations.length === 0 && <p class="muted">{lt('no_presentations')}</p>}
          {presentations.map((deck) => (
            <button type="button" key={deck.id} onClick={() => addPresentation(deck.id)}>{deck.title || deck.id}</button>
          ))}
          <button type="button" onClick={() => setPresentations(null)}>{lt('close')}</button>
        </div>
      )}
      {missing && (
        <div class="missing-report" id="missing-report">
          <h3>{lt('missing_songs')} ({missing.length})</h3>
          <ul>
            {missing.map((entry) => (
              <li key={entry.detail_id}>
                {entry.title} <span class="muted">{entry.collection}</span>
                {entry.recoverable && <button type="button" class="small" onClick={() => restore([entry.detail_id])}>{lt('restore')}</button>}
              </li>
            ))}
          </ul>
          {missing.some((entry) => entry.recoverable) && (
            <button type="button" class="active" id="restore-all" onClick={() => restore([])}>{lt('restore_all')}</button>
          )}
        </div>
      )}
    </section>
  );
}
