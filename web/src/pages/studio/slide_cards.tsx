// The preview of the selected item: one card per slide, each a small copy of the projector's
// frame. The label sits above the frame, and the text is fitted into the frame's safe area by the
// projector's own rule at the card's scale, so what fits on the card fits on the screen.
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { applyTextStyle, fitText, REFERENCE_HEIGHT } from '../../live/render';
import { DEFAULT_STYLE, type LiveSlide, type ResolvedStyle, resolveStyle } from '../../live/state';
import type { StudioItem } from '../../live/studio_model';

/** Smallest card text in pixels: below it a card shows less than the projector would. */
const CARD_MIN_FONT = 3;

function CardText({ text, style }: { text: string; style: ResolvedStyle }) {
  const frame = useRef<HTMLDivElement>(null);
  const safe = useRef<HTMLDivElement>(null);
  const shown = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const frameNode = frame.current;
    const safeNode = safe.current;
    const textNode = shown.current;
    if (!frameNode || !safeNode || !textNode) return;
    let lastHeight = -1;
    const fit = (force = false) => {
      const height = frameNode.clientHeight;
      if (height === 0 || (!force && height === lastHeight)) return;
      lastHeight = height;
      const scale = height / REFERENCE_HEIGHT;
      applyTextStyle(textNode, style, scale);
      fitText(safeNode, textNode, Math.round(style.fontSize * scale), CARD_MIN_FONT);
    };
    fit(true);
    const observer = new ResizeObserver(() => fit());
    observer.observe(frameNode);
    // Text measured before the bundled font arrived is measured again with it.
    const refit = () => fit(true);
    document.fonts?.addEventListener('loadingdone', refit);
    return () => {
      observer.disconnect();
      document.fonts?.removeEventListener('loadingdone', refit);
    };
  }, [text, style]);
  const margin = `${style.safeMargin}%`;
  return (
    <div class="slide-frame" ref={frame}>
      <div class="slide-safe" ref={safe} data-valign={style.verticalAlign} style={{ inset: `${margin} ${margin}` }}>
        <div class="slide-text" ref={shown}>
          {text}
        </div>
      </div>
    </div>
  );
}

export interface SlideCardsProps {
  item: StudioItem;
  /** The slide of this item on air, or null. */
  onAirIndex: number | null;
  covered: boolean;
  onLive: (index: number) => void;
  /** Opens the quick edit of a song slide's lyric block (right click on the card). */
  onEdit?: (index: number) => void;
}

export function SlideCards({ item, onAirIndex, covered, onLive, onEdit }: SlideCardsProps) {
  const style = useMemo(() => resolveStyle(item.textStyle, DEFAULT_STYLE), [item]);
  return (
    <div class="slide-grid">
      {item.slides.map((slide: LiveSlide, index) => {
        const onAir = onAirIndex === index;
        return (
          <button key={index} class={`slide-card ${onAir ? 'on-air' : ''} ${onAir && covered ? 'covered' : ''}`} data-index={index} onClick={() => onLive(index)}
            onContextMenu={onEdit && item.blockIndexes?.[index] != null ? (event) => {
              event.preventDefault();
              onEdit(index);
            } : undefined}>
            <span class="slide-label">{slide.label || `${t('slide')} ${index + 1}`}</span>
            {slide.image_url ? (
              <div class="slide-frame">
                <img src={slide.thumbnail_url || slide.image_url} alt={slide.label} loading="lazy" />
              </div>
            ) : (
              <CardText text={slide.text} style={style} />
            )}
          </button>
        );
      })}
    </div>
  );
}
