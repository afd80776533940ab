// The presenter view: what is on air and what comes next, large, with the service timer and
// next/previous that the Studio carries out.
import '../live/live.css';
import './presenter.css';
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { boot } from '../lib/boot';
import { appRoot, urlToken, type BaseContext } from '../lib/context';
import { t } from '../lib/i18n';
import { LiveLink, type LinkStatus } from '../live/connection';
import { LiveRenderer } from '../live/render';
import type { LiveState } from '../live/state';
import { clockText, durationText } from '../live/time';

const context = boot<BaseContext & { output_token?: string }>();

function Presenter() {
  const [state, setState] = useState<LiveState | null>(null);
  const [status, setStatus] = useState<LinkStatus>('connecting');
  const [started, setStarted] = useState(() => Date.now());
  const [now, setNow] = useState(() => Date.now());
  const box = useRef<HTMLDivElement>(null);
  const link = useRef<LiveLink | null>(null);
  useEffect(() => {
    const renderer = box.current ? new LiveRenderer(box.current, { variant: 'preview', token: urlToken() }) : null;
    link.current = new LiveLink({
      token: context.output_token || urlToken(),
      poll: true,
      onStatus: setStatus,
      onState: (next) => {
        setState(next);
        renderer?.draw(next);
      },
    });
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    // The presenter's clicker: its keys are those of the Studio's next and previous.
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      const forward = ['ArrowRight', 'ArrowDown', 'PageDown', ' '].includes(event.key);
      const back = ['ArrowLeft', 'ArrowUp', 'PageUp'].includes(event.key);
      if (!forward && !back) return;
      event.preventDefault();
      link.current?.sendCommand({ action: forward ? 'next' : 'previous' });
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('keydown', onKey);
      link.current?.close();
      renderer?.destroy();
    };
  }, []);
  return (
    <div class="presenter-shell">
      <header>
        <strong>{t('presenter_view')}</strong>
        <span class="status-dot" data-status={status}>
          {t(`relay_${status}`)}
        </span>
        <span class="spacer" />
        <span class="presenter-clock">{clockText(new Date(now))}</span>
        <span class="presenter-timer" title={t('elapsed')}>
          {t('timer')} {durationText(now - started)}
        </span>
        <button onClick={() => setStarted(Date.now())}>{t('reset')}</button>
      </header>
      <section class="presenter-current">
        <div class="presenter-picture" ref={box} />
        <div class="presenter-text">
          <div class="muted">
            {t('current_slide')}
            {state?.item ? ` · ${state.item.title}` : ''}
            {state?.slide?.label ? ` · ${state.slide.label}` : ''}
            {state ? ` · ${state.slideIndex + 1} ${t('of')} ${state.slideCount}` : ''}
          </div>
          <div class="presenter-now" id="presenter-now">
            {state?.slide ? (state.slide.image_url ? state.slide.label : state.slide.text) : t('no_slide_displayed')}
          </div>
        </div>
      </section>
      <section class="presenter-next">
        <div class="muted">
          {t('next_slide')}
          {state?.next?.label ? ` · ${state.next.label}` : ''}
        </div>
        <div class="presenter-next-text" id="presenter-next">
          {state?.next ? (state.next.image_url ? state.next.label : state.next.text) : '—'}
        </div>
      </section>
      <footer>
        <button onClick={() => link.current?.sendCommand({ action: 'previous' })}>‹ {t('previous')}</button>
        <button onClick={() => link.current?.sendCommand({ action: 'next' })}>{t('next')} ›</button>
      </footer>
    </div>
  );
}

render(<Presenter />, appRoot());
