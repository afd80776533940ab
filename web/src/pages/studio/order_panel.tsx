// The worship order: its items, the one in the preview and the one on air.
import { t } from '../../lib/i18n';
import type { StudioItem } from '../../live/studio_model';
import type { StudioContext } from './context';

const TYPE_MARK: Record<string, string> = { presentation: '▣', song: '♪' };

export interface OrderPanelProps {
  context: StudioContext;
  order: StudioItem[];
  selectedKey: string | null;
  onAirKey: string | null;
  onSelect: (item: StudioItem) => void;
  onLive: (item: StudioItem) => void;
}

export function OrderPanel({ context, order, selectedKey, onAirKey, onSelect, onLive }: OrderPanelProps) {
  return (
    <section class="panel order-panel">
      <h2>{context.current_playlist ? context.current_playlist.name : t('worship_order')}</h2>
      {order.length === 0 ? (
        <p class="muted">{context.current_playlist ? t('empty_playlist') : t('choose_playlist')}</p>
      ) : (
        <ol class="order-list">
          {order.map((item) => (
            <li key={item.key}>
              <button
                class={`order-row ${selectedKey === item.key ? 'active' : ''} ${onAirKey === item.key ? 'on-air' : ''}`}
                data-key={item.key}
                onClick={() => onSelect(item)}
                onDblClick={() => onLive(item)}
              >
                <span class="order-type">{TYPE_MARK[item.type] ?? '¶'}</span>
                <span class="order-title">{item.title}</span>
                {item.missing && (
                  <span class="missing" title={t('missing_song')}>
                    !
                  </span>
                )}
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
