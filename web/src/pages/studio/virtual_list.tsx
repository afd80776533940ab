// A list that renders only the rows in view, so 20,000 songs scroll and filter instantly.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SearchEntry, StudioItem } from '../../live/studio_model';

const ROW_HEIGHT = 52;
/** Rows rendered beyond each edge of the view, so a fast scroll shows no gap. */
const OVERSCAN = 5;

export interface VirtualListProps {
  entries: SearchEntry[];
  selected: string | null;
  onPick: (item: StudioItem) => void;
  onLive: (item: StudioItem) => void;
}

export function VirtualList({ entries, selected, onPick, onLive }: VirtualListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(400);
  useEffect(() => {
    const node = box.current;
    if (!node) return;
    const observer = new ResizeObserver(() => setHeight(node.clientHeight));
    observer.observe(node);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScroll(0);
  }, [entries]);
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(entries.length, Math.ceil((scroll + height) / ROW_HEIGHT) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const { item } = entries[i];
    rows.push(
      <button
        key={item.key}
        class={`song-row ${selected === item.key ? 'active' : ''}`}
        style={{ top: `${i * ROW_HEIGHT}px`, height: `${ROW_HEIGHT - 4}px` }}
        onClick={() => onPick(item)}
        onDblClick={() => onLive(item)}
        data-key={item.key}
      >
        <span class="song-title">{item.title}</span>
        <span class="song-meta">
          {item.collection}
          {item.category ? ` · ${item.category}` : ''}
        </span>
      </button>,
    );
  }
  return (
    <div class="song-list" ref={box} onScroll={(event) => setScroll((event.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="song-list-inner" style={{ height: `${entries.length * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}
