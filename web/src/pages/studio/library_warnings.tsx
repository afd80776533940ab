// Library files that could not be read, named with the parser's position: their songs or orders
// are left out of the page until the file is mended.
import { t } from '../../lib/i18n';
import type { LibraryWarning } from './context';

function where(warning: LibraryWarning): string {
  const parts: string[] = [];
  if (typeof warning.line === 'number' && warning.line > 0) parts.push(`${t('line')} ${warning.line}`);
  if (typeof warning.column === 'number' && warning.column > 0) parts.push(`${t('column')} ${warning.column}`);
  return parts.length ? ` (${parts.join(', ')})` : '';
}

export function LibraryWarnings({ warnings }: { warnings: LibraryWarning[] }) {
  if (warnings.length === 0) return null;
  return (
    <section class="library-warnings" id="library-warnings" role="alert">
      <strong>{t('library_warning_title')}</strong>
      <ul>
        {warnings.map((warning, index) => (
          <li key={`${warning.file}:${index}`} class="library-warning" data-file={warning.file ?? ''}>
            <code>{warning.file ?? '?'}</code>
            {where(warning)}
            {warning.message ? `: ${warning.message}` : ''}
          </li>
        ))}
      </ul>
    </section>
  );
}
