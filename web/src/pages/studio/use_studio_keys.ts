// The Studio's keyboard: next and previous, the cover modes and clear. Keys typed into a field are
// the field's; Escape there only leaves the field.
import { useEffect } from 'preact/hooks';
import type { LiveComposition } from './use_live_composition';

const FIELDS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

export function useStudioKeys(live: LiveComposition): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (target && (FIELDS.has(target.tagName) || target.isContentEditable)) {
        if (event.key === 'Escape') target.blur();
        return;
      }
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const key = event.key;
      let handled = true;
      if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'PageDown' || key === ' ') live.move(1);
      else if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') live.move(-1);
      else if (key === 'b' || key === 'B') live.toggle('black');
      else if (key === 'c' || key === 'C') live.toggle('blank');
      else if (key === 'l' || key === 'L') live.toggle('logo');
      else if (key === 'Escape') live.clear();
      else handled = false;
      if (handled) event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
}
