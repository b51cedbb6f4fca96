// The action library under the deck: search, group chips and the entries to drag or click.

import { useState } from 'preact/hooks';
import { DRAG_ACTION } from './grid';
import { CATALOGUE, GROUPS, GROUP_COLOURS, matchesSearch, type Group } from './model/catalogue';
import { putAction } from './model/edits';
import type { Store } from './model/store';

export const PICK_A_KEY = 'Pick a key first, or drag the action onto one.';

export function Library(props: { store: Store }) {
  const { store } = props;
  const [search, setSearch] = useState('');
  const [group, setGroup] = useState<Group | 'All'>('All');
  const shown = CATALOGUE.filter((e) => (group === 'All' || e.group === group) && matchesSearch(e.group, e.label, search));

  const give = (id: string) => {
    const { profile, page, selected } = store.state;
    const deck = store.deck;
    if (selected === null || !profile || !deck) return store.showToast(PICK_A_KEY);
    store.apply(putAction(profile, page, deck, selected, id));
  };

  return (
    <section class="library" role="region" aria-label="Actions">
      <div class="library-head">
        <h2 id="library-heading">Actions</h2>
        <input
          type="search"
          placeholder="Search actions"
          aria-label="Search actions"
          spellcheck={false}
          value={search}
          onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
        />
      </div>
      <div class="chips" role="group" aria-label="Show actions for">
        {(['All', ...GROUPS] as const).map((g) => (
          <button type="button" key={g} class="chip" aria-pressed={group === g} onClick={() => setGroup(g)}>
            {g}
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <p class="muted">No actions match “{search}”.</p>
      ) : (
        <div class="entries">
          {shown.map((e) => (
            <button
              type="button"
              key={e.id}
              class="entry"
              draggable
              title={`${e.group}: drag onto a key, or click to give it to the selected key`}
              onDragStart={(ev) => {
                ev.dataTransfer?.setData(DRAG_ACTION, e.id);
                if (ev.dataTransfer) ev.dataTransfer.effectAllowed = 'copy';
              }}
              onClick={() => give(e.id)}
            >
              <span class="dot" style={{ background: GROUP_COLOURS[e.group] }} aria-hidden="true" />
              {e.label}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
