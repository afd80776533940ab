// Collections and categories (create, rename, delete: deleting a collection deletes its songs, and the
// page says so with the count first) and the JSON song import with its result.
import { useState } from 'preact/hooks';
import { postForm } from './api';
import { lt } from './labels';

interface ManageProps {
  collections: string[];
  categories: string[];
  counts: Map<string, number>;
  onDone: (message: string) => void;
  onError: (message: string) => void;
}

function NameList({ kind, names, counts, onDone, onError }: { kind: 'collection' | 'category'; names: string[]; counts: Map<string, number>; onDone: (m: string) => void; onError: (m: string) => void }) {
  const [name, setName] = useState('');
  const field = `${kind}_name`;
  const call = async (path: string, fields: Record<string, string>) => {
    try {
      const answer = await postForm<{ message: string }>(`/song/${kind}${path}`, fields);
      onDone(answer.message);
    } catch (failure) {
      onError((failure as Error).message);
    }
  };
  return (
    <div class="name-list" data-kind={kind}>
      <h3>{lt(kind === 'collection' ? 'collections' : 'categories')}</h3>
      <form class="inline" onSubmit={(event) => {
        event.preventDefault();
        call('', { [field]: name }).then(() => setName(''));
      }}>
        <input id={`new-${kind}`} placeholder={lt(kind === 'collection' ? 'new_collection' : 'new_category')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit">{lt('create')}</button>
      </form>
      <ul>
        {names.map((existing) => (
          <li key={existing} data-name={existing}>
            <span>{existing}</span> <span class="muted">{counts.get(existing) ?? 0}</span>
            <span class="spacer" />
            <button type="button" class="small" onClick={() => {
              const renamed = window.prompt(lt('new_name'), existing);
              if (renamed !== null) call('/edit', { [`old_${field}`]: existing, [field]: renamed });
            }}>{lt('rename')}</button>
            <button type="button" class="small danger" onClick={() => {
              const question = kind === 'collection'
                ? lt('confirm_delete_collection', { name: existing, n: counts.get(existing) ?? 0 })
                : lt('confirm_delete_category', { name: existing });
              if (window.confirm(question)) call('/delete', { [field]: existing });
            }}>{lt('delete')}</button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function CatalogueManager(props: ManageProps & { categoryCounts: Map<string, number> }) {
  return (
    <div class="catalogues">
      <NameList kind="collection" names={props.collections} counts={props.counts} onDone={props.onDone} onError={props.onError} />
      <NameList kind="category" names={props.categories} counts={props.categoryCounts} onDone={props.onDone} onError={props.onError} />
    </div>
  );
}

export function ImportForm({ collections, onDone, onError }: { collections: string[]; onDone: (message: string) => void; onError: (message: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string>('');
  return (
    <form class="import-form" id="import-form" onSubmit={async (event) => {
      event.preventDefault();
      const data = new FormData(event.currentTarget as HTMLFormElement);
      setBusy(true);
      setResult('');
      try {
        const answer = await postForm<{ message: string; imported: number; skipped: number; warning: string }>('/song/import', data);
        setResult(answer.message);
        onDone(answer.message);
      } catch (failure) {
        onError((failure as Error).message);
      } finally {
        setBusy(false);
      }
    }}>
      <h3>{lt('import_title')}</h3>
      <input type="file" name="song_file" accept=".json,application/json" required id="import-file" />
      <label>{lt('target_collection')} <input name="collection" list="import-collections" placeholder="Default" /></label>
      <datalist id="import-collections">{collections.map((name) => <option key={name} value={name} />)}</datalist>
      <label class="check"><input type="checkbox" name="skip_duplicates" value="on" defaultChecked /> {lt('skip_duplicates')}</label>
      <button type="submit" disabled={busy} id="import-submit">{busy ? lt('importing') : lt('import')}</button>
      {busy && <progress class="progress" />}
      {result && <p class="import-result" id="import-result" role="status">{result}</p>}
    </form>
  );
}
