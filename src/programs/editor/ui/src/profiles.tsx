// The rail (decks, profiles, errors and its foot), the empty state, and the centre's bars above
// the grid: profile, theme, followed apps, triggers and page tabs; and the import report.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ActionForm, isAction, otherProfiles } from './actions';
import {
  ConfirmButton, ContextMenu, ListPicker, ModalSheet, TextField, useId, useOwnText, type MenuItem, type Option,
} from './controls';
import { DRAG_PAGE } from './grid';
import { STEP_ACTIONS, byGroup, entry, uiId, type JsonObject } from './model/catalogue';
import { hasOwnLook } from './model/edits';
import {
  TRIGGER_KINDS, addPage, beginRename, clearKeyLooks, commitRename, deletePage, followApp, movePage,
  newTrigger, obsPage, renamePage, sameProgram, setPageFields, soundBaseName, soundPages, triggerChoice, triggersOf,
  whenFor, withTriggers, type ObsRef, type PageRename,
} from './model/pages';
import { deepCopy, themeName, themeRecord, type Deck, type Key, type Overview, type Profile } from './model/profile';
import { themeCopyName } from './model/setup';
import { errorText, type Store } from './model/store';
import { WORDING, emptyInvitation } from './model/wording';

interface UnknownDeck {
  vid: number;
  pid: number;
  name: string;
}

export function unknownDecks(store: Store): UnknownDeck[] {
  const u = store.state.unknownDecks;
  return Array.isArray(u) ? (u as unknown as UnknownDeck[]) : [];
}

function DeckItem(props: { store: Store; deck: Deck; selected: boolean }) {
  const { store, deck, selected } = props;
  return (
    <button type="button" class="rail-item" aria-pressed={selected} onClick={() => void store.selectDeck(deck.id)}>
      <span class={deck.connected ? 'dot on' : 'dot'} aria-hidden="true" />
      <span>
        {deck.name}
        <span class="sub muted small">{deck.connected ? 'Connected' : 'Not plugged in'}</span>
      </span>
    </button>
  );
}

export function Rail(props: { store: Store; deck: Deck | null }) {
  const { store, deck } = props;
  const overview = store.state.overview!;
  const [menu, setMenu] = useState<{ x: number; y: number; name: string } | null>(null);
  const used = overview.devices.filter((d) => d.connected || overview.profiles.some((p) => p.device === d.id));
  const others = overview.devices.filter((d) => !used.includes(d));
  const saved = store.state.snapshot.name;
  const shows = deck ? overview.showing[deck.id] : undefined;
  const busy = store.state.importing;

  return (
    <nav class="rail" aria-label="Decks and profiles">
      <section>
        <h2>Decks</h2>
        {used.map((d) => <DeckItem key={d.id} store={store} deck={d} selected={d.id === deck?.id} />)}
        {unknownDecks(store).map((u, i) => (
          <button type="button" key={`u${i}`} class="rail-item" onClick={() => store.set({ guide: true })}>
            <span class="dot accent" aria-hidden="true" />
            <span>{u.name || 'New deck'}<span class="sub muted small">Found, not set up yet</span></span>
          </button>
        ))}
        <button type="button" class="link" onClick={() => store.set({ guide: true })}>Set up a deck…</button>
        {others.length > 0 && (
          <details open={used.length === 0 || others.some((d) => d.id === deck?.id)}>
            <summary>Other decks Corvanel knows</summary>
            {others.map((d) => <DeckItem key={d.id} store={store} deck={d} selected={d.id === deck?.id} />)}
          </details>
        )}
      </section>
      {deck && (
        <section>
          <div class="section-head">
            <h2>Profiles</h2>
            <button type="button" aria-label="New profile" title="New profile" onClick={() => void store.newProfile()}>+</button>
          </div>
          {overview.profiles.filter((p) => p.device === deck.id).map((p) => (
            <button type="button" key={p.name} class="rail-item" aria-pressed={p.name === saved}
              onClick={() => void store.openProfile(p.name)}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ x: e.clientX, y: e.clientY, name: p.name });
              }}>
              <span>
                {p.name}
                <span class="sub muted small">
                  {`${p.pages} ${p.pages === 1 ? 'page' : 'pages'}${shows === p.name ? ' · on the deck' : ''}`}
                  {p.name === saved && store.state.refused !== null && <span class="bad"> · changes not saved</span>}
                </span>
              </span>
            </button>
          ))}
          {!overview.profiles.some((p) => p.device === deck.id) && <p class="muted small">No profiles for this deck yet.</p>}
        </section>
      )}
      {menu && <ProfileMenu store={store} menu={menu} showing={shows} onClose={() => setMenu(null)} />}
      {overview.errors.length > 0 && (
        <section>
          <h2>Couldn't read</h2>
          {overview.errors.map((e) => <p class="bad small" key={e}>{e}</p>)}
        </section>
      )}
      <div class="rail-foot">
        {overview.canImport && (
          <button type="button" disabled={busy} onClick={() => void store.importProfiles('streamDock')}>
            {busy ? 'Importing…' : 'Import from Stream Dock'}
          </button>
        )}
        {overview.canImportElgato && deck && (
          <button type="button" disabled={busy} title={`Brings the Stream Deck app's profiles onto the ${deck.name}`}
            onClick={() => void store.importProfiles('elgato')}>Import from Elgato Stream Deck</button>
        )}
        {deck && (
          <button type="button" disabled={busy} title={`A .streamDeckProfile file, brought onto the ${deck.name}`}
            onClick={() => void store.importProfiles('file')}>Import a Stream Deck profile…</button>
        )}
        <button type="button" onClick={() => store.bridge.call('open_profiles_folder').catch(() => {})}>Open profiles folder</button>
        <button type="button" class={overview.updateReady ? 'primary' : undefined} disabled={overview.updateNote === 'Checking…'}
          onClick={() => store.bridge.call('update_now').catch(() => {})}>
          {overview.updateReady ? `Restart to update to ${overview.updateReady}`
            : overview.updateNote === 'Checking…' ? 'Checking…' : 'Check for updates'}
        </button>
        <label class="switch-row">
          <input type="checkbox" role="switch" class="switch" checked={overview.autoUpdate}
            onChange={(e) => void store.setAutoUpdate((e.target as HTMLInputElement).checked)} />
          Update automatically
        </label>
        <p class="muted small">
          {`Corvanel ${overview.version}`}
          {overview.updateNote && overview.updateNote !== 'Checking…' ? ` · ${overview.updateNote}` : ''}
        </p>
      </div>
    </nav>
  );
}

function ProfileMenu(props: { store: Store; menu: { x: number; y: number; name: string }; showing?: string; onClose: () => void }) {
  const { store, menu, showing, onClose } = props;
  const [asking, setAsking] = useState(false);
  const name = menu.name;
  const items: MenuItem[] = [
    { label: 'Open', disabled: store.state.snapshot.name === name, run: () => void store.openProfile(name) },
    { label: 'Show on the deck', disabled: showing === name, run: () => void store.showOnDeck(name) },
    { label: 'Duplicate', run: () => void store.duplicateNamed(name) },
    {
      label: 'Rename',
      run: () =>
        void store.openProfile(name).then(() =>
          setTimeout(() => document.querySelector<HTMLInputElement>('input.profile-name')?.select(), 50),
        ),
    },
    asking
      ? { label: 'Delete for good?', danger: true, separator: true, run: () => void store.deleteNamed(name) }
      : { label: 'Delete…', danger: true, separator: true, keepOpen: true, run: () => setAsking(true) },
  ];
  return <ContextMenu x={menu.x} y={menu.y} label={`Profile ${name}`} items={items} onClose={onClose} />;
}

export function EmptyState(props: { store: Store; deck: Deck | null }) {
  const { store, deck } = props;
  const overview = store.state.overview!;
  return (
    <div class="empty-state">
      <h1>{deck ? `No profile open for the ${deck.name}` : 'No deck'}</h1>
      <p class="muted">{emptyInvitation(overview.canImport, !!deck)}</p>
      <div class="row">
        <button type="button" class="primary" disabled={!deck} onClick={() => void store.newProfile()}>New profile</button>
        {overview.canImport && (
          <button type="button" disabled={store.state.importing} onClick={() => void store.importProfiles('streamDock')}>Import from Stream Dock</button>
        )}
        {deck && (overview.canImportElgato ? (
          <button type="button" disabled={store.state.importing} onClick={() => void store.importProfiles('elgato')}>Import from Elgato Stream Deck</button>
        ) : (
          <button type="button" disabled={store.state.importing} onClick={() => void store.importProfiles('file')}>Import a Stream Deck profile…</button>
        ))}
      </div>
    </div>
  );
}

export function ProfileBar(props: { store: Store; profile: Profile; deck: Deck }) {
  const { store, profile, deck } = props;
  // The deck knows the profile by the name it is saved under: a name being typed, or one a
  // save refused, is no name the deck shows.
  const saved = store.state.snapshot.name;
  const onDeck = saved !== null && store.state.overview?.showing[deck.id] === saved;
  // The name the field had when it took the focus, for a profile never saved.
  const before = useRef(profile.name);
  // Typed into this profile's name, also when the keys come after another profile opened.
  const opening = store.opening;
  const name = useOwnText<HTMLInputElement>(profile.name, (text) => store.editProfile(opening, (open) => ({ ...open, name: text })));
  return (
    <div class="profile-bar">
      <input class="profile-name" aria-label="Profile name" spellcheck={false} {...name.props}
        onFocus={() => (before.current = store.state.profile?.name ?? '')}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          // Escape brings back the saved name, the one a refused rename leaves the profile under.
          name.discard();
          const open = store.state.profile;
          const back = store.state.snapshot.name ?? before.current;
          if (open && open.name !== back) store.edit({ ...open, name: back });
        }} />
      {onDeck ? (
        <span class="chip static">On the deck</span>
      ) : (
        <button type="button" class="primary" onClick={() => void store.showOnDeck(profile.name.trim())}>Show on the deck</button>
      )}
      <button type="button" onClick={() => void store.duplicateOpen()}>Duplicate</button>
      <ConfirmButton label="Delete" question="Delete for good?"
        onConfirm={() => void store.deleteOpen()} />
    </div>
  );
}

const themeLabel = (name: string) => (name === 'Auto' ? WORDING.autoTheme : name === 'Plain' ? 'Plain (none)' : name);

/** "New theme" and "Make a copy": saves a copy, makes it the profile's theme and edits it. */
export async function copyTheme(store: Store, source: JsonObject & { name: string }): Promise<void> {
  const overview = store.state.overview;
  const name = themeCopyName(source.name, (overview?.themes ?? []).map((t) => t.name));
  const { builtIn: _b, ...values } = source;
  try {
    const stored = (await store.bridge.call('save_theme', { oldName: null, theme: { ...values, name } })) as string;
    const profile = store.state.profile;
    if (profile) store.edit({ ...profile, pack: stored });
    await store.reloadOverview();
    store.set({ theme: { name: stored, focus: true } });
  } catch (e) {
    store.showToast(errorText(e));
  }
}

export function ThemeBar(props: { store: Store; profile: Profile }) {
  const { store, profile } = props;
  const overview = store.state.overview!;
  const pack = themeName(profile);
  const names = [...overview.packs, 'Plain'];
  const shown = names.find((n) => n.toLowerCase() === pack.toLowerCase());
  const opts: Option[] = [
    ...(shown === undefined ? [{ value: pack, label: `${pack} (not found)` }] : []),
    ...names.map((n) => ({ value: n, label: themeLabel(n) })),
  ];
  const record = themeRecord(overview, profile);
  const anyLook = profile.pages.some((p) => Object.values(p.keys ?? {}).some(
    (k) => hasOwnLook(k) || (!!k['toggle'] && typeof k['toggle'] === 'object' && hasOwnLook(k['toggle'] as Key)),
  ));
  return (
    <div class="theme-bar">
      <span class="small" title="Colours, font, and title and icon sizes for keys that don't set their own">Theme</span>
      <ListPicker label="Theme" labelHidden options={opts} value={shown ?? pack} onChoose={(v) => {
        const next = { ...profile };
        if (v === 'Dark') delete next['pack'];
        else next['pack'] = v;
        store.edit(next);
        if (store.state.theme) {
          const rec = themeRecord(overview, next);
          store.set({ theme: rec ? { name: rec.name, focus: false } : null });
        }
      }} />
      <button type="button" class="edit-theme" disabled={!record} title={record ? undefined : 'No theme to edit: New theme makes one'}
        onClick={() => record && store.set({ theme: { name: record.name, focus: true } })}>Edit theme</button>
      <button type="button" title="A copy of this theme to change" onClick={() => {
        const source = record ?? overview.themes.find((t) => t.name === 'Dark');
        if (source) void copyTheme(store, deepCopy(source as unknown as JsonObject) as JsonObject & { name: string });
      }}>New theme</button>
      <span title="Clears every key's own colours, font and title placement, so they follow the theme. Titles, icons, pictures and actions stay.">
        <ConfirmButton label="Clear key looks" question="Clear on every page?" disabled={!anyLook}
          onConfirm={() => store.edit(clearKeyLooks(profile))} />
      </span>
    </div>
  );
}

export function FollowApps(props: { store: Store; profile: Profile }) {
  const { store, profile } = props;
  const apps = Array.isArray(profile['apps']) ? profile['apps'].filter((a): a is string => typeof a === 'string') : [];
  const [open, setOpen] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  useEffect(() => {
    const load = () => store.bridge.call('open_programs').then((p) => Array.isArray(p) && setOpen(p as string[]), () => {});
    void load();
    window.addEventListener('focus', load);
    return () => window.removeEventListener('focus', load);
  }, []);
  const write = (next: string[]) => {
    const copy = { ...profile };
    if (next.length === 0) delete copy['apps'];
    else copy['apps'] = next;
    store.edit(copy);
  };
  const add = (text: string) => {
    const next = followApp(apps, text);
    if (next) write(next);
  };
  return (
    <div class="follow-apps" title="While one of these apps is in front, the deck shows this profile">
      <span>Comes up with</span>
      {apps.length === 0 && <span class="muted">no apps yet, so only when picked.</span>}
      {apps.map((a) => (
        <span class="chip" key={a}>
          {a}
          <button type="button" aria-label={`Stop following ${a}`} onClick={() => write(apps.filter((x) => x !== a))}>✕</button>
        </span>
      ))}
      <ListPicker label="Add an open app" labelHidden placeholder="Add an open app…" value={null} onChoose={add}
        options={open.filter((o) => !apps.some((a) => sameProgram(a, o))).map((o) => ({ value: o, label: o }))} />
      <input aria-label="Or type a program's file name" placeholder={WORDING.followExample} spellcheck={false} value={typed}
        onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            add(typed);
            setTyped('');
          }
        }}
        onBlur={() => {
          if (typed.trim() !== '') add(typed);
          setTyped('');
        }} />
    </div>
  );
}

export function Triggers(props: { store: Store; profile: Profile }) {
  const { store, profile } = props;
  const triggers = triggersOf(profile);
  // Each write changes the triggers as the open profile holds them when it comes: keys typed
  // into a trigger's field can reach the page after the field went, and write then.
  const opening = store.opening;
  const update = (next: (now: JsonObject[]) => JsonObject[]) =>
    store.editProfile(opening, (open) => withTriggers(open, next(triggersOf(open))));
  const setOne = (i: number, t: JsonObject) => update((now) => now.map((x, j) => (j === i ? t : x)));
  const others = otherProfiles(store.state.overview, profile);
  return (
    <details class="triggers" open={triggers.length > 0}>
      <summary>
        {'Triggers '}
        {triggers.length > 0 ? triggers.length : <span class="small muted">the profile acts by itself: at a time, when it comes up, or when OBS does something</span>}
      </summary>
      <div class="cards">
        {triggers.map((t, i) => {
          const n = i + 1;
          const choice = triggerChoice(t['when']);
          const when = (t['when'] ?? {}) as JsonObject;
          const action = t['action'];
          const stepOptions: Option[] = byGroup(STEP_ACTIONS.filter((e) => choice !== 'shown' || e.id !== 'profile'))
            .map((e) => ({ value: e.id, label: e.label, group: e.group }));
          return (
            <div class="card trigger" key={i}>
              <div class="row">
                <span>When</span>
                <span class="gap" />
                <button type="button" aria-label={`Remove trigger ${n}`} onClick={() => update((now) => now.filter((_, j) => j !== i))}>✕</button>
              </div>
              <ListPicker label={`Trigger ${n} when`} value={choice} options={TRIGGER_KINDS.map(([value, label]) => ({ value, label }))}
                onChoose={(v) => setOne(i, { ...t, when: whenFor(v, t['when']) })} />
              {choice === 'time' && (
                <TimeField label="Time" value={typeof when['at'] === 'string' ? when['at'] : ''}
                  onChange={(v) => setOne(i, { ...t, when: { ...when, at: v } })} />
              )}
              {choice === 'obs.sceneChanged' && (
                <TextField label="Scene (any when empty)" value={typeof when['scene'] === 'string' ? when['scene'] : ''} onChange={(v) => {
                  const next = { ...when };
                  if (v === '') delete next['scene'];
                  else next['scene'] = v;
                  setOne(i, { ...t, when: next });
                }} />
              )}
              <span>Do</span>
              <ListPicker label={`Trigger ${n} action`} options={stepOptions} value={uiId(action) ?? ''}
                onChoose={(v) => {
                  const made = entry(v)?.make();
                  if (made) setOne(i, { ...t, action: made });
                }} />
              {isAction(action) && (
                <ActionForm key={uiId(action)} store={store} action={action} pages={profile.pages} profiles={others}
                  onChange={(a) => setOne(i, { ...t, action: a })} />
              )}
            </div>
          );
        })}
      </div>
      <button type="button" onClick={() => update((now) => [...now, newTrigger(profile)])}>Add trigger</button>
      {triggers.length > 0 && <p class="muted small">{WORDING.triggersNote}</p>}
    </details>
  );
}

function TimeField(props: { label: string; value: string; onChange: (v: string) => void }) {
  const id = useId('time');
  const text = useOwnText<HTMLInputElement>(props.value, props.onChange);
  return (
    <div class="field">
      <label class="field-label" for={id}>{props.label}</label>
      <input id={id} type="time" {...text.props} />
    </div>
  );
}

const FOLDER_TITLE = 'A folder is left out of next and previous. A key goes to it, and a Back key returns to the page before.';
// The toggle's state says itself in its look; its tooltip says how to go back.
const FOLDER_SWITCH = 'A second click makes it a plain page again.';
const FOLDER_UNDO = 'Click again to make it a plain page.';
const TAB_TITLE = 'Double-click to rename. Drag, or Ctrl and the arrow keys, to move it. Drag it onto a key to make a key that opens it.';

export function PageTabs(props: { store: Store; profile: Profile; deck: Deck; obsWait: { waiting: boolean; start: () => void } }) {
  const { store, profile, deck, obsWait } = props;
  const current = store.state.page;
  const page = profile.pages[current];
  const [renaming, setRenaming] = useState<PageRename | null>(null);
  const tabs = useRef<HTMLDivElement>(null);

  const move = (from: number, to: number) => {
    if (to < 0 || to >= profile.pages.length || from === to) return;
    store.edit(movePage(profile, from, to));
    store.setPage(to);
    setTimeout(() => tabs.current?.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus(), 0);
  };
  const addSounds = async () => {
    try {
      const folder = await store.bridge.call('pick', { kind: 'folder' });
      if (typeof folder !== 'string' || store.state.deckId === null) return;
      const files = (await store.bridge.call('sound_files', { folder })) as string[];
      const open = store.state.profile!;
      const made = soundPages(open, deck, Array.isArray(files) ? files : [], soundBaseName(folder));
      if (typeof made === 'string') return store.showToast(made);
      const next = deepCopy(open);
      next.pages.push(...made);
      store.edit(next);
      store.setPage(open.pages.length);
    } catch (e) {
      store.showToast(errorText(e));
    }
  };

  return (
    <div class="tabs-bar">
      <div class="tabs-row">
        <div class="tabs" role="tablist" aria-label="Pages" ref={tabs}>
          {profile.pages.map((p, i) => {
            const folder = p['folder'] === true;
            if (renaming?.page === i) {
              return <PageNameInput key={i} store={store} name={p.name} rename={renaming} onDone={() => setRenaming(null)} />;
            }
            return (
              <button type="button" role="tab" key={i} class={folder ? 'tab folder' : 'tab'} aria-selected={i === current}
                draggable title={`${folder ? 'A folder: next and previous skip it. ' : ''}${TAB_TITLE}`}
                onClick={() => store.setPage(i)}
                onDblClick={() => setRenaming(beginRename(profile, i))}
                onDragStart={(e) => e.dataTransfer?.setData(DRAG_PAGE, String(i))}
                onDragOver={(e) => {
                  if (e.dataTransfer?.types.includes(DRAG_PAGE)) e.preventDefault();
                }}
                onDrop={(e) => {
                  const from = Number(e.dataTransfer?.getData(DRAG_PAGE));
                  if (!Number.isInteger(from)) return;
                  e.preventDefault();
                  move(from, i);
                }}
                onKeyDown={(e) => {
                  if (!e.ctrlKey) return;
                  if (e.key === 'ArrowLeft') move(i, i - 1);
                  else if (e.key === 'ArrowRight') move(i, i + 1);
                  else return;
                  e.preventDefault();
                }}>
                {/* Both names take their room and only the one in force shows: a page made a
                    folder or plain again changes no tab's width, so the tabs wrap as before
                    and the page's own buttons below them stay put. */}
                <span class={folder ? undefined : 'unseen'}>▸ {p.name}</span>
                <span class={folder ? 'unseen' : undefined}>{p.name}</span>
              </button>
            );
          })}
        </div>
        <button type="button" aria-label="Add page" title="Add page" onClick={() => {
          const { profile: next, page: index } = addPage(profile);
          store.edit(next);
          store.setPage(index);
        }}>+</button>
        <button type="button" title="Add a page that runs OBS, built from your OBS setup" disabled={obsWait.waiting} onClick={obsWait.start}>+ OBS page</button>
        <button type="button" title="Add a soundboard page: a key for each sound file in a folder" onClick={() => void addSounds()}>+ Sound page</button>
      </div>
      {/* The page's own buttons keep a row of their own, at its end: no tab's width (a folder's
          tab grows by its mark) moves them, so a second click lands where the first did. */}
      {page && (
        <div class="page-actions">
          <button type="button" title="One picture spread across the whole deck, behind the keys" onClick={() =>
            store.bridge.call('pick', { kind: 'icon' }).then((path) => {
              if (typeof path === 'string') store.edit(setPageFields(store.state.profile!, current, { picture: path }));
            }, (e: unknown) => store.showToast(errorText(e)))}>
            {typeof page['picture'] === 'string' ? 'Change deck picture…' : 'Deck picture…'}
          </button>
          {typeof page['picture'] === 'string' && (
            <button type="button" onClick={() => store.edit(setPageFields(profile, current, { picture: null }))}>Remove picture</button>
          )}
          <button type="button" class="folder-toggle" aria-pressed={page['folder'] === true}
            title={`${FOLDER_TITLE} ${page['folder'] === true ? FOLDER_UNDO : FOLDER_SWITCH}`}
            onClick={() => store.edit(setPageFields(profile, current, { folder: page['folder'] === true ? undefined : true }))}>
            {/* Both labels take their room and only the one in force shows: the switch keeps its
                size, so the row doesn't reflow and the second click lands on it again. */}
            <span class={page['folder'] === true ? undefined : 'unseen'}>Folder</span>
            <span class={page['folder'] === true ? 'unseen' : undefined}>Make it a folder</span>
          </button>
          {profile.pages.length > 1 && (Object.keys(page.keys ?? {}).length === 0 ? (
            <button type="button" onClick={() => deleteCurrent(store, profile, current)}>Delete page</button>
          ) : (
            <ConfirmButton label="Delete page" question="Delete this page and its keys?" onConfirm={() => deleteCurrent(store, profile, current)} />
          ))}
        </div>
      )}
    </div>
  );
}

/** A tab being renamed: the page takes the name as typed; leaving it, Enter or Escape end the renaming. */
function PageNameInput(props: { store: Store; name: string; rename: PageRename; onDone: () => void }) {
  const { store, rename } = props;
  const opening = store.opening;
  const ended = useRef(false);
  const text = useOwnText<HTMLInputElement>(props.name, (typed) =>
    store.editProfile(opening, (open) => {
      const named = renamePage(open, rename, typed);
      // Keys typed before the click that ended the renaming, which reach the page after it, end it again.
      return ended.current ? commitRename(named, rename) : named;
    }));
  const field = text.props.ref;
  useLayoutEffect(() => field.current?.focus(), []);
  return (
    <input class="tab-input" aria-label="Page name" spellcheck={false} {...text.props}
      onBlur={(e) => {
        text.props.onBlur(e);
        ended.current = true;
        store.edit(commitRename(store.state.profile!, rename));
        props.onDone();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === 'Escape') (e.target as HTMLInputElement).blur();
      }} />
  );
}

function deleteCurrent(store: Store, profile: Profile, index: number) {
  const { profile: next, page } = deletePage(profile, index);
  store.edit(next);
  store.setPage(page);
}

/** Builds and appends the OBS page from a connected `obs_info` answer. */
export function addObsPage(store: Store, deck: Deck, answer: { inputs?: ObsRef[] }) {
  const open = store.state.profile;
  if (!open) return;
  const next = deepCopy(open);
  next.pages.push(obsPage(open, deck, answer.inputs ?? []));
  store.edit(next);
  store.setPage(next.pages.length - 1);
}

export function ImportReport(props: { store: Store }) {
  const report = props.store.state.report;
  if (!report) return null;
  const done = () => props.store.set({ report: null });
  return (
    <ModalSheet label={`Import from ${report.source}`} onEscape={done}>
      <h2>{`Brought across from ${report.source}`}</h2>
      <pre class="report">{report.text}</pre>
      <div class="row end">
        <button type="button" class="primary" onClick={done}>Done</button>
      </div>
    </ModalSheet>
  );
}

export type { Overview };
