// The remote: the worship order and the current item's slides to tap, next/previous and the
// cover modes. It only sends commands; the Studio decides and publishes the new picture.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../lib/i18n';
import { LiveLink, type LinkStatus } from '../live/connection';
import { LiveRenderer, slideSummary } from '../live/render';
import type { LiveState, RemoteCommand } from '../live/state';

export function RemoteView({ token, pictureToken }: { token: string | null | undefined; pictureToken: string | null }) {
  const [state, setState] = useState<LiveState | null>(null);
  const [status, setStatus] = useState<LinkStatus>('connecting');
  const link = useRef<LiveLink | null>(null);
  const preview = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveRenderer | null>(null);

  useEffect(() => {
    if (preview.current) renderer.current = new LiveRenderer(preview.current, { variant: 'preview', token: pictureToken });
    link.current = new LiveLink({
      token,
      poll: true,
      onState: (next) => {
        setState(next);
        renderer.current?.draw(next);
      },
      onStatus: setStatus,
    });
    return () => {
      link.current?.close();
      renderer.current?.destroy();
    };
  }, []);

  const send = (command: RemoteCommand) => link.current?.sendCommand(command);
  const mode = state?.mode ?? 'clear';
  const noLogo = state !== null && !state.logo && mode !== 'logo';

  return (
    <div class="remote">
      <header>
        <strong>{t('remote')}</strong>
        <span class="status-dot" data-status={status}>
          {t(`relay_${status}`)}
        </span>
      </header>
      <div class="remote-preview" ref={preview} />
      <div class="remote-now">
        {state?.item ? `${state.item.title} · ${state.slide?.label || `${t('slide')} ${state.slideIndex + 1}`}` : t('no_slide_displayed')}
      </div>
      <div class="remote-nav">
        <button data-command="previous" onClick={() => send({ action: 'previous' })}>
          ‹ {t('previous')}
        </button>
        <button data-command="next" onClick={() => send({ action: 'next' })}>
          {t('next')} ›
        </button>
      </div>
      <div class="remote-modes">
        <button data-command="black" aria-pressed={mode === 'black'} class={`danger ${mode === 'black' ? 'active' : ''}`} onClick={() => send({ action: 'black' })}>
          {t('black')}
        </button>
        <button data-command="blank" aria-pressed={mode === 'blank'} class={mode === 'blank' ? 'active' : ''} onClick={() => send({ action: 'blank' })}>
          {t('blank')}
        </button>
        <button
          data-command="logo"
          aria-pressed={mode === 'logo'}
          class={mode === 'logo' ? 'active' : ''}
          // With no logo chosen the Studio refuses the logo; say so here instead of doing nothing.
          disabled={noLogo}
          title={noLogo ? t('no_logo') : undefined}
          onClick={() => send({ action: 'logo' })}
        >
          {t('logo')}
        </button>
        <button data-command="clear" aria-pressed={mode === 'clear'} class={mode === 'clear' ? 'active' : ''} onClick={() => send({ action: 'clear' })}>
          {t('clear')}
        </button>
      </div>
      {state && state.slides.length > 0 && (
        <>
          <h2>{state.item?.title}</h2>
          <ul class="remote-slides">
            {state.slides.map((slide, index) => (
              <li key={index}>
                <button
                  class={index === state.slideIndex && mode === 'text' ? 'active' : ''}
                  onClick={() => state.item && send({ action: 'goto', itemKey: state.item.key, slideIndex: index })}
                >
                  <small>{slide.label || `${t('slide')} ${index + 1}`}</small>
                  {slideSummary(slide)}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {state && state.order.length > 0 && (
        <>
          <h2>{t('worship_order')}</h2>
          <ul class="remote-order">
            {state.order.map((entry) => (
              <li key={entry.key}>
                <button class={entry.key === state.item?.key ? 'active' : ''} onClick={() => send({ action: 'goto', itemKey: entry.key, slideIndex: 0 })}>
                  {entry.title}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
