// The display view: a screen that follows the live state like the projector.
import '../live/live.css';
import './output.css';
import { announceDrawn, boot } from '../lib/boot';
import { appRoot, urlToken } from '../lib/context';
import { LiveLink } from '../live/connection';
import { FeedStreamHub } from '../live/feed_stream';
import { LiveRenderer } from '../live/render';

boot();
const root = appRoot();
document.documentElement.classList.add('output-page');
root.classList.add('output');
const token = urlToken();
let hub: FeedStreamHub | null = null;
const renderer = new LiveRenderer(root, {
  variant: 'projector',
  token,
  feedHub: () => (hub ??= new FeedStreamHub({ token })),
  onDrawn: (state) => announceDrawn(state.updatedAt) });
new LiveLink({ token, poll: true, onState: (state) => renderer.draw(state) });
