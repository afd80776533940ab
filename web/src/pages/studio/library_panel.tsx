// The Studio's library panel: one tab per section, each section a component of its own. To add a
// section (presentations, scripture, feeds …), write its component against `LibrarySectionProps`
// and add one row to LIBRARY_SECTIONS; the panel shows the tab bar once there are two.
import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import type { StudioItem, StudioModel } from '../../live/studio_model';
import type { StudioContext } from './context';
import { PresentationsSection } from './presentations_section';
import { ScriptureSection } from './scripture_section';
import { SongsSection } from './songs_section';

/** What every library section gets from the Studio. */
export interface LibrarySectionProps {
  context: StudioContext;
  model: StudioModel;
  selectedKey: string | null;
  /** Shows an item's slides in the preview. */
  onSelect: (item: StudioItem) => void;
  /** Puts an item's first slide on air. */
  onLive: (item: StudioItem) => void;
  /** Replaces the model (sections that bring items of their own, such as the decks). */
  updateModel?: (change: (model: StudioModel) => StudioModel) => void;
}

export interface LibrarySection {
  /** Stable id: the tab's `data-section` and the remembered choice. */
  id: string;
  /** Label key (i18n). */
  label: string;
  component: ComponentType<LibrarySectionProps>;
}

export const LIBRARY_SECTIONS: LibrarySection[] = [
  { id: 'songs', label: 'song_library', component: SongsSection },
  { id: 'presentations', label: 'presentations', component: PresentationsSection },
  { id: 'scripture', label: 'scripture', component: ScriptureSection },
];

export function LibraryPanel(props: LibrarySectionProps & { sections?: LibrarySection[] }) {
  const sections = props.sections ?? LIBRARY_SECTIONS;
  const [chosen, setChosen] = useState(sections[0]?.id ?? '');
  const section = sections.find((entry) => entry.id === chosen) ?? sections[0];
  if (!section) return null;
  const Section = section.component;
  return (
    <section class="panel library-panel" data-section={section.id}>
      {sections.length > 1 && (
        <nav class="library-tabs" role="tablist">
          {sections.map((entry) => (
            <button
              key={entry.id}
              role="tab"
              data-section={entry.id}
              aria-selected={entry.id === section.id}
              class={entry.id === section.id ? 'active' : ''}
              onClick={() => setChosen(entry.id)}
            >
              {t(entry.label)}
            </button>
          ))}
        </nav>
      )}
      <Section {...props} />
    </section>
  );
}
