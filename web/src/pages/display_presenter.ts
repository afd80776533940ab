// The display presenter view of one worship order: the stage layout (current, next, label, clock).
import '../live/live.css';
import './output.css';
import { announceDrawn, boot } from '../lib/boot';
import { appRoot, urlToken } from '../lib/context';
import { t } from '../lib/i18n';
import { LiveLink } from '../live/connection';
import { LiveRenderer } from '../live/render';

boot();
const root = appRoot();
document.documentElement.classList.add('output-page');
root.classList.add('output');
const token = urlToken();
const renderer = new LiveRenderer(root, {
  variant: 'stage',
  token,
  labels: { next: t('next_slide'), black: t('black'), blank: t('blank'), logo: t('logo'), clear: t('clear') },
  onDrawn: (state) => announceDrawn(state.updatedAt),
});
new LiveLink({ token, poll: true, onState: (state) => renderer.draw(state) });
