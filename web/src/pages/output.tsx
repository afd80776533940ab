// The output surfaces: projector, stage, overlay and share draw the live state full screen;
// remote is a phone-sized control that sends commands to the Studio.
import '../live/live.css';
import './output.css';
import { render } from 'preact';
import { announceDrawn, boot } from '../lib/boot';
import { appRoot, urlToken, type BaseContext } from '../lib/context';
import { desktopBridge, desktopCall } from '../lib/desktop';
import { t } from '../lib/i18n';
import { LiveLink } from '../live/connection';
import { FeedStreamHub } from '../live/feed_stream';
import { LiveRenderer, type LiveVariant } from '../live/render';
import { emptyState } from '../live/state';
import { RemoteView } from './remote';

interface OutputContext extends BaseContext {
  view_type?: string;
  output_token?: string;
  network_origin?: string;
}

const context = boot<OutputContext>();
const root = appRoot();
const viewType = context.view_type ?? root.dataset.viewType ?? 'projector';
// The token authenticates the socket and the HTTP fallback; pictures carry it only when the page
// itself was opened by token (a signed-in page already has its session).
const token = context.output_token || urlToken();
const pictureToken = urlToken();
document.documentElement.classList.add('output-page', `output-${viewType}`);

if (viewType === 'remote') {
  render(<RemoteView token={token} pictureToken={pictureToken} />, root);
} else {
  const variant: LiveVariant = viewType === 'stage' || viewType === 'overlay' || viewType === 'share' ? viewType : 'projector';
  let revealed = false;
  const reveal = () => {
    if (revealed) return;
    revealed = true;
    // The desktop output window stays hidden until its first picture is there.
    if (desktopBridge()) void desktopCall('output_ready', viewType);
  };
  let hub: FeedStreamHub | null = null;
  const renderer = new LiveRenderer(root, {
    variant,
    token: pictureToken,
    // Device and phone cameras come from the Studio over WebRTC, asked for only once one is on air.
    feedHub: () => (hub ??= new FeedStreamHub({ token })),
    labels: {
      next: t('next_slide'),
      nextItem: t('next_item'),
      timer: t('timer'),
      idle: t('nothing_live'),
      black: t('black'),
      blank: t('blank'),
      logo: t('logo'),
      clear: t('clear'),
    },
    onDrawn: (state) => announceDrawn(state.updatedAt),
    // The desktop window is hidden until output_ready, and hidden pages get no animation frames.
    onPlaced: () => reveal(),
  });
  const link = new LiveLink({
    token,
    poll: true,
    onState: (state) => renderer.draw(state),
    onStatus: (status) => {
      root.dataset.link = status;
    },
  });
  // The stage is useful before anything is live: its clock, and the order and timer once known.
  if (variant === 'stage') renderer.draw(emptyState());
  // With no state anywhere yet the black frame is the first picture.
  window.setTimeout(reveal, 2500);
  Object.assign(window, { vesperonOutput: { renderer, link } });
}
