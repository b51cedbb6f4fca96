import { beforeEach, describe, expect, it } from 'vitest';
import type { Bridge, EventHandler } from '../src/bridge';
import { CommandError } from '../src/bridge';
import { LruCache } from '../src/model/lru';
import type { Deck, Overview, Profile } from '../src/model/profile';
import { Store } from '../src/model/store';
import { ThemeSession } from '../src/model/theme';
import { ManualTimers, settle } from './manual_timers';


const DECK: Deck = {
  id: 'deck', name: 'Deck', rows: 1, cols: 3, displayOnly: [], buttons: [], knobs: 0, holds: true,
  sizes: [85, 85, 85], connected: true,
};

/** The fake program's stamp of a profile's file: its whole text. */
const stampOf = (p: Profile) => JSON.stringify(p);

/** A fake program: answers from an in-memory profile list, records every call, can hold answers back. */
class FakeProgram implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  profiles = new Map<string, Profile>();
  failSave: string | null = null;
  /** Commands the program refuses, with the sentence it answers. */
  refusing = new Map<string, string>();
  failRender = false;
  /** Positions whose pictures come back lacking a layer for now. */
  forNow = new Set<number>();
  held: (() => void)[] = [];
  holdProfile = false;
  /** Commands whose calls wait until `held` releases them. */
  holding = new Set<string>();
  /** The place the program keeps for the editor (`editor_place`). */
  place: unknown = null;
  /** Runs once a save has written, before it answers: another writer acting just then. */
  afterSave: (() => void) | null = null;
  private handler: EventHandler = () => {};

  overview(): Overview {
    return {
      devices: [DECK], profiles: [...this.profiles.values()].map((p) => ({ name: p.name, device: p.device, pages: p.pages.length })),
      showing: {}, brightness: 50, streamDock: null, canImport: false, canImportElgato: false, errors: [], version: '1.5.0',
      updateReady: null, updateNote: null, autoUpdate: false, packs: ['Dark', 'Light', 'Auto'],
      themes: [{ name: 'Dark', background: '#000000', icon: '#ffffff', text: '#ffffff', builtIn: true }], autoTheme: 'Dark',
    };
  }

  async call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    if (this.holding.has(cmd)) await new Promise<void>((resolve) => this.held.push(resolve));
    const refusal = this.refusing.get(cmd);
    if (refusal !== undefined) throw new CommandError(refusal);
    switch (cmd) {
      case 'overview': return this.overview();
      case 'unknown_decks': return [];
      case 'profile': {
        const answer = this.profiles.get(args['name'] as string) ?? null;
        const copy = answer && JSON.parse(JSON.stringify(answer));
        const stamped = copy && args['withStamp'] === true ? { profile: copy, stamp: stampOf(answer!) } : copy;
        if (!this.holdProfile) return stamped;
        return new Promise((resolve) => this.held.push(() => resolve(stamped)));
      }
      case 'save_profile': {
        if (this.failSave) throw new CommandError(this.failSave);
        const p = JSON.parse(JSON.stringify(args['profile'])) as Profile;
        p.name = p.name.trim();
        const old = (args['oldName'] as string | null) ?? p.name;
        // A late save goes only over the file as its sender last saw it.
        if (typeof args['stamp'] === 'string') {
          const now = this.profiles.get(old);
          if (now === undefined) return { saved: false, why: 'the profile is gone' };
          if (stampOf(now) !== args['stamp']) return { saved: false, why: `${old}.json changed since the editor read it` };
        }
        this.profiles.delete(old);
        this.profiles.set(p.name, p);
        const written = stampOf(p);
        this.afterSave?.();
        return 'stamp' in args || args['withStamp'] === true ? { saved: true, stamp: written } : null;
      }
      case 'editor_place':
        if (!('place' in args)) return this.place;
        this.place = JSON.parse(JSON.stringify(args['place']));
        return null;
      case 'delete_profile':
        this.profiles.delete(args['name'] as string);
        return null;
      case 'save_theme': {
        if (this.failSave) throw new CommandError(this.failSave);
        const name = (args['theme'] as { name: string }).name.trim();
        // The profiles on a renamed theme are written anew on the new one, and the page told.
        if (typeof args['oldName'] === 'string' && args['oldName'].trim() !== name) this.moveTheme(args['oldName'], name);
        return name;
      }
      case 'delete_theme':
        this.moveTheme(args['name'] as string, null);
        return null;
      case 'render_key':
        if (this.failRender) throw new CommandError('no picture');
        return Object.assign(new Uint8Array([1, 2, 3]), this.forNow.has(args['pos'] as number) ? { forNow: true } : {});
      default: return null;
    }
  }
  private moveTheme(old: string, next: string | null) {
    for (const p of this.profiles.values()) {
      if (typeof p['pack'] !== 'string' || p['pack'].toLowerCase() !== old.trim().toLowerCase()) continue;
      if (next === null) delete p['pack'];
      else p['pack'] = next;
    }
    this.emit('changed');
  }
  onEvent(handler: EventHandler) {
    this.handler = handler;
    return () => {};
  }
  emit(name: string) {
    this.handler(name, null);
  }
  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

let program: FakeProgram;
let timers: ManualTimers;
let store: Store;
/** The document the store watches: whether the window is hidden. */
let doc: EventTarget & { hidden: boolean };

function showWindow(shown: boolean) {
  doc.hidden = !shown;
  doc.dispatchEvent(new Event('visibilitychange'));
}

async function started(keys: Profile['pages'][number]['keys'] = { 0: { title: 'A' } }, prepare?: (p: FakeProgram) => void) {
  program = new FakeProgram();
  program.profiles.set('Work', { name: 'Work', device: 'deck', pages: [{ name: 'Main', keys }] });
  prepare?.(program);
  timers = new ManualTimers();
  doc = Object.assign(new EventTarget(), { hidden: false });
  store = new Store(program, timers, 4, doc as never);
  await store.start();
  await settle();
}

function edit(change: (p: Profile) => void) {
  const p = JSON.parse(JSON.stringify(store.state.profile)) as Profile;
  change(p);
  store.edit(p);
}

describe('opening and autosave', () => {
  beforeEach(() => started());

  it('opens the deck profile and saves 350 ms after the last edit', async () => {
    expect(store.state.profile?.name).toBe('Work');
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'B'));
    await timers.advance(300);
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'C'));
    await timers.advance(300);
    expect(program.count('save_profile')).toBe(0);
    await timers.advance(50);
    expect(program.calls.filter((c) => c.cmd === 'save_profile').map((c) => c.args['oldName'])).toEqual(['Work']);
    expect(store.hasUnsavedEdits()).toBe(false);
  });

  it('saves an edit that undid another while that one was being saved', async () => {
    program.holding.add('save_profile');
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'B'));
    await timers.advance(350);
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'A'));
    program.holding.delete('save_profile');
    program.held.shift()!();
    await settle();
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']!['title']).toBe('A');
    expect(store.hasUnsavedEdits()).toBe(false);
  });

  it('sends the old name once after a rename and keeps the trimmed name', async () => {
    edit((p) => (p.name = ' Office '));
    await timers.advance(350);
    edit((p) => (p.pages[0]!.keys['1'] = {}));
    await timers.advance(350);
    expect(program.calls.filter((c) => c.cmd === 'save_profile').map((c) => c.args['oldName'])).toEqual(['Work', 'Office']);
    expect(store.state.snapshot.name).toBe('Office');
  });

  it('keeps edits after a failed save and blocks opening another profile', async () => {
    program.failSave = "Couldn't save /x/Work.json: disk full";
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'B'));
    await timers.advance(350);
    expect(store.state.refused).toMatchObject({ name: 'Work', error: "Couldn't save /x/Work.json: disk full" });
    await store.openProfile(null);
    expect(store.state.profile?.pages[0]!.keys['0']!['title']).toBe('B');
    program.failSave = null;
    await store.openProfile(null);
    expect(store.state.profile).toBeNull();
    expect(store.state.refused).toBeNull();
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']!['title']).toBe('B');
  });

  it('marks the edits of a refused save until they are saved or gone, and every action that waits for the save says so', async () => {
    const TOO_LARGE = 'The profile Work is too large to save';
    const told = () => program.calls.filter((c) => c.cmd === 'editor_unsaved').map((c) => c.args['text']);
    const mark = "The changes to Work aren't saved, because it's too large to save: remove pictures or text, or split it into profiles.";
    const waits = "That can't be done until the changes to Work are saved, and it's too large to save: remove pictures or text, or split it into profiles.";
    program.failSave = TOO_LARGE;
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'AB'));
    await timers.advance(350);
    // Autosave leaves the mark and tells the program; it adds no toast.
    expect(store.state.refused).toMatchObject({ name: 'Work', error: TOO_LARGE });
    expect(store.state.toast).toBeNull();
    expect(told()).toEqual([mark]);
    // Every action that needs the save waits for it and says so, each one a toast of its own.
    const toasts = store.state.toasts;
    await store.newProfile();
    expect(store.state.toast).toBe(waits);
    await timers.advance(5000);
    expect(store.state.toast).toBeNull();
    await store.openProfile(null);
    expect(store.state.toast).toBe(waits);
    await store.selectDeck('deck');
    await store.duplicateOpen();
    expect([store.state.toast, store.state.toasts - toasts]).toEqual([waits, 4]);
    await timers.advance(5000);
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'ABC'));
    await timers.advance(350);
    expect([store.state.profile?.name, store.state.toast, store.state.refused?.error]).toEqual(['Work', null, TOO_LARGE]);
    // Refused again for another reason, the mark and the action tell that one.
    program.failSave = "Couldn't save /x/Work.json: disk full";
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'ABCD'));
    await timers.advance(350);
    await store.newProfile();
    expect([store.state.toast, store.state.refused?.error]).toEqual([
      "That can't be done until the changes to Work are saved, and saving them failed: Couldn't save /x/Work.json: disk full.",
      program.failSave,
    ]);
    program.failSave = TOO_LARGE;
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'ABC'));
    await timers.advance(350);
    // Undone, the edits need no save: the mark goes, and nothing was written.
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'A'));
    expect(store.state.refused).toBeNull();
    await timers.advance(350);
    expect(told()).toEqual([mark, "The changes to Work aren't saved: Couldn't save /x/Work.json: disk full.", mark, null]);
    // Shortened so that it saves, the mark goes with the save.
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'AB'));
    await timers.advance(350);
    program.failSave = null;
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'B'));
    await timers.advance(350);
    expect(store.state.refused).toBeNull();
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']!['title']).toBe('B');
    expect(told().slice(4)).toEqual([mark, null]);
  });

  it.each([
    ['waits for autosave', 0],
    ['was saved', 350],
  ])('keeps an edit made while the open profile is opened again, when the answer comes as the edit %s', async (_, saved) => {
    program.holdProfile = true;
    const opening = store.openProfile('Work');
    await settle();
    edit((p) => p.pages.push({ name: 'Page 2', keys: {} }));
    await timers.advance(saved);
    program.held.shift()!();
    await opening;
    expect(store.state.profile?.pages.map((p) => p.name)).toEqual(['Main', 'Page 2']);
    // The next edit's save keeps it on disk too.
    edit((p) => (p.pages[0]!.keys['1'] = { title: 'Next' }));
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages.map((p) => p.name)).toEqual(['Main', 'Page 2']);
    expect(store.hasUnsavedEdits()).toBe(false);
  });

  it('hides a toast 5 s after the latest message', async () => {
    store.showToast('one');
    await timers.advance(4000);
    store.showToast('two');
    await timers.advance(4000);
    expect(store.state.toast).toBe('two');
    await timers.advance(1000);
    expect(store.state.toast).toBeNull();
  });
});

describe('reload on "changed"', () => {
  beforeEach(() => started());

  it('takes a profile changed on disk, and re-reads only the overview while edits are unsaved', async () => {
    program.profiles.get('Work')!.pages[0]!.keys['2'] = { title: 'From disk' };
    program.emit('changed');
    await settle();
    expect(store.state.profile?.pages[0]!.keys['2']).toEqual({ title: 'From disk' });

    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'Mine'));
    const before = program.count('profile');
    program.emit('changed');
    await settle();
    expect(program.count('profile')).toBe(before);
    expect(program.count('overview')).toBe(3);
  });

  it('keeps an edit made while the reloaded profile is on its way', async () => {
    program.profiles.get('Work')!.pages[0]!.keys['2'] = { title: 'From disk' };
    program.holdProfile = true;
    program.emit('changed');
    await settle();
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'Typed meanwhile'));
    program.held.shift()!();
    await settle();
    expect(store.state.profile?.pages[0]!.keys['0']!['title']).toBe('Typed meanwhile');
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']!['title']).toBe('Typed meanwhile');
  });

  it('drops a reloaded profile read before a save that ended while it was on its way', async () => {
    program.holdProfile = true;
    program.emit('changed');
    await settle();
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'Saved meanwhile'));
    await timers.advance(350);
    program.held.shift()!();
    await settle();
    expect(store.state.profile?.pages[0]!.keys['0']!['title']).toBe('Saved meanwhile');
    // The next edit's save keeps it on disk too.
    edit((p) => (p.pages[0]!.keys['1'] = { title: 'Next' }));
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']!['title']).toBe('Saved meanwhile');
  });

  it('keeps a profile opened while a reload of the one before it was on its way', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    program.holdProfile = true;
    const opening = store.openProfile('Home');
    await settle();
    program.emit('changed');
    await settle();
    program.held.shift()!();
    await opening;
    program.held.shift()!();
    await settle();
    expect([store.state.profile?.name, store.state.snapshot.name]).toEqual(['Home', 'Home']);
  });

  it('saves late key changes into the profile they were typed in, while the next one is read and after it opened', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const work = store.opening;
    const type = (text: string) => store.editKey(work, 0, 0, (k) => ({ ...k, title: text }));
    program.holdProfile = true;
    const opening = store.openProfile('Home');
    await settle();
    // Work's panel drawn again while Home is on its way: the opening it is told is Work's.
    expect(store.opening).toBe(work);
    type('A1');
    program.held.shift()!();
    await opening;
    type('A12');
    type('A123');
    await settle();
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']).toEqual({ title: 'A123' });
    // Later keys join a save still waiting: one save for what came while Home was read, one after.
    expect(program.calls.filter((c) => c.cmd === 'save_profile').map((c) => c.args['oldName'])).toEqual(['Work', 'Work']);
    expect(store.state.profile?.name).toBe('Home');
    expect(store.state.profile?.pages[0]!.keys['0']).toBeUndefined();
    expect(store.hasUnsavedEdits()).toBe(false);
    // Home's own panel writes into Home.
    store.editKey(store.opening, 0, 0, (k) => ({ ...k, title: 'own' }));
    expect(store.state.profile?.pages[0]!.keys['0']?.['title']).toBe('own');
  });

  it('keeps the next profile its own when an autosave of the one left ends after the next one opened', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const work = store.opening;
    program.holdProfile = true;
    const opening = store.openProfile('Home');
    await settle();
    store.editKey(work, 0, 0, (k) => ({ ...k, title: 'typed' }));
    program.holding.add('save_profile');
    await timers.advance(350);
    // Home comes while Work's autosave waits its turn, and that save ends after Home opened.
    program.held.shift()!();
    await opening;
    await settle();
    program.holding.delete('save_profile');
    program.held.shift()!();
    await settle();
    expect([store.state.profile?.name, store.state.snapshot.name]).toEqual(['Home', 'Home']);
    expect(store.hasUnsavedEdits()).toBe(false);
    // Home's own edit is saved into Home's file, not over Work's.
    store.editKey(store.opening, 0, 0, (k) => ({ ...k, title: 'own' }));
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']).toEqual({ title: 'typed' });
    expect(program.profiles.get('Home')!.pages[0]!.keys['0']).toEqual({ title: 'own' });
  });

  it('writes nothing late into a profile left that was deleted since', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const work = store.opening;
    await store.openProfile('Home');
    await store.deleteNamed('Work');
    store.editKey(work, 0, 0, (k) => ({ ...k, title: 'late' }));
    await settle();
    expect(program.profiles.has('Work')).toBe(false);
  });

  it('carries late changes into the profile opened again, but not over a change made there since', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const type = (opening: number, pos: number, text: string) => store.editKey(opening, 0, pos, (k) => ({ ...k, title: text }));
    const home = store.opening;
    await store.openProfile('Home');
    const first = store.opening;
    // Home is opened again while late keys for its first opening are still coming, and then
    // left again: they follow it through every opening.
    await store.openProfile('Work');
    type(first, 0, 'a');
    program.holdProfile = true;
    const again = store.openProfile('Home');
    await settle();
    type(first, 0, 'ab');
    program.held.shift()!();
    await again;
    expect(store.state.profile?.pages[0]!.keys['0']).toEqual({ title: 'ab' });
    program.holdProfile = false;
    store.editKey(store.opening, 0, 1, (k) => ({ ...k, title: 'since' }));
    await store.openProfile('Work');
    type(first, 0, 'abc');
    type(first, 1, 'late');
    await timers.advance(350);
    expect(program.profiles.get('Home')!.pages[0]!.keys).toEqual({ '0': { title: 'abc' }, '1': { title: 'since' } });
    // Work, left for Home and opened again, keeps what came late for its first opening.
    type(home, 2, 'work');
    await timers.advance(350);
    expect(program.profiles.get('Work')!.pages[0]!.keys['2']).toEqual({ title: 'work' });
    expect(store.state.profile?.pages[0]!.keys['2']).toEqual({ title: 'work' });
  });

  it('writes a late change only over the file as it last saw it, never over another writer\'s newer one', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const type = (opening: number, text: string) => store.editKey(opening, 0, 0, (k) => ({ ...k, title: text }));
    let writes = 0;
    /** Another writer's newer file: a key of its own, new each time. */
    const theirs = (name: string) => (program.profiles.get(name)!.pages[0]!.keys['1'] = { title: `theirs ${++writes}` });
    const late = async (meanwhile: (opening: number) => Promise<void>) => {
      const left = store.opening;
      await store.openProfile(store.state.profile?.name === 'Home' ? 'Work' : 'Home');
      // Its own late save keeps it open to late keys.
      type(left, `own ${writes}`);
      await settle();
      await meanwhile(left);
      type(left, 'late');
      await settle();
    };
    const kept = (name: string) => expect(program.profiles.get(name)!.pages[0]!.keys['0']).not.toEqual({ title: 'late' });

    // The late key comes before the "changed" of the other writer's file.
    await late(async () => void theirs('Work'));
    kept('Work');
    // The "changed" comes while the late save before it is on its way.
    await late(async (left) => {
      program.afterSave = () => {
        theirs('Home');
        program.emit('changed');
      };
      type(left, 'own again');
      await settle();
      program.afterSave = null;
    });
    kept('Home');
    // The file is read again slowly after "changed", and a late key comes meanwhile.
    await late(async () => {
      theirs('Work');
      program.holdProfile = true;
      program.emit('changed');
      await settle();
    });
    for (const release of program.held.splice(0)) release();
    await settle();
    program.holdProfile = false;
    kept('Work');
    expect(program.profiles.get('Work')!.pages[0]!.keys).toEqual({ '0': { title: 'own 2' }, '1': { title: 'theirs 3' } });
    // A profile deleted meanwhile stays deleted.
    await late(async () => void program.profiles.delete('Home'));
    expect(program.profiles.has('Home')).toBe(false);
  });

  it('tells of a late change the program refused, with the text typed, until dismissed', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const type = (opening: number, pos: number, text: string) => store.editKey(opening, 0, pos, (k) => ({ ...k, title: text }));
    const work = store.opening;
    await store.openProfile('Home');
    // Another writer's file, then a late key.
    program.profiles.get('Work')!.pages[0]!.keys['1'] = { title: 'theirs' };
    type(work, 2, 'Hell');
    await settle();
    // What comes late after the refusal isn't saved either, and is told with it.
    type(work, 2, 'Hello');
    await settle();
    const told = () => store.state.lost.map((l) => l.text);
    expect(told()).toEqual([
      "Your last change to Work wasn't saved (Work.json changed since the editor read it): “Hello” as the title of key 3 on page Main.",
    ]);
    expect(program.profiles.get('Work')!.pages[0]!.keys['2']).toBeUndefined();
    // One the program refused outright: kept, and told with the program's sentence.
    const home = store.opening;
    await store.openProfile('Work');
    program.failSave = 'The profile Home is too large to save';
    type(home, 0, 'Big');
    await settle();
    expect(told()[1]).toBe(
      "Your last change to Home wasn't saved (The profile Home is too large to save): “Big” as the title of key 1 on page Main.",
    );
    store.dismissLost(store.state.lost[0]!.id);
    expect(told()).toHaveLength(1);
    // Saved after all, with the next late key: nothing is lost, and nothing told.
    program.failSave = null;
    type(home, 0, 'Bigger');
    await settle();
    expect([told(), program.profiles.get('Home')!.pages[0]!.keys['0']]).toEqual([[], { title: 'Bigger' }]);
  });

  it('writes nothing late into a profile left 3 s after the last late change', async () => {
    program.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    const type = (opening: number, text: string) => store.editKey(opening, 0, 0, (k) => ({ ...k, title: text }));
    const work = store.opening;
    await store.openProfile('Home');
    await timers.advance(2000);
    type(work, 'soon');
    await timers.advance(2000);
    type(work, 'later');
    await timers.advance(3000);
    type(work, 'late');
    await settle();
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']).toEqual({ title: 'later' });
  });

  it('does not rewrite a name being typed with a blank at its end', async () => {
    edit((p) => (p.name = 'Work '));
    await timers.advance(350);
    program.emit('changed');
    await settle();
    expect(store.state.profile?.name).toBe('Work ');
    expect(store.hasUnsavedEdits()).toBe(false);
  });
});

describe('key pictures', () => {
  it('draws live keys again every 2 s and takes the others from the cache', async () => {
    await started({ 0: { action: { type: 'clock', label: '', twelveHour: false } }, 1: { title: 'x' }, 2: { title: 'y' } });
    expect(program.count('render_key')).toBe(3);
    expect(Object.keys(store.state.pictures)).toEqual(['0', '1', '2']);
    await timers.advance(2000);
    expect(program.count('render_key')).toBe(4);
    await timers.advance(4000);
    expect(program.count('render_key')).toBe(6);
    expect(program.calls.filter((c) => c.cmd === 'render_key').slice(3).every((c) => c.args['pos'] === 0)).toBe(true);
  });

  it('draws no live key while the window is hidden, and draws them at once and every 2 s when shown again', async () => {
    await started({ 0: { action: { type: 'clock', label: '', twelveHour: false } }, 1: { title: 'x' } });
    await timers.advance(2000);
    expect(program.count('render_key')).toBe(3);
    showWindow(false);
    await timers.advance(60000);
    expect(program.count('render_key')).toBe(3);
    showWindow(true);
    await settle();
    expect(program.count('render_key')).toBe(4);
    await timers.advance(2000);
    expect(program.count('render_key')).toBe(5);
    expect(program.calls.filter((c) => c.cmd === 'render_key').slice(2).every((c) => c.args['pos'] === 0)).toBe(true);
  });

  it('draws every screen of a page with a deck picture, and only the keys of a page without', async () => {
    await started({ 1: { title: 'x' } });
    expect(program.calls.filter((c) => c.cmd === 'render_key').map((c) => c.args['pos'])).toEqual([1]);
    edit((p) => (p.pages[0]!['picture'] = 'wide.png'));
    await settle();
    const drawn = program.calls.filter((c) => c.cmd === 'render_key').slice(1);
    expect(drawn.map((c) => [c.args['pos'], c.args['key'], c.args['picture']])).toEqual([
      [0, {}, 'wide.png'], [1, { title: 'x' }, 'wide.png'], [2, {}, 'wide.png'],
    ]);
  });

  it('asks again every 2 s for a picture lacking a layer for now, until it comes complete, and keeps it then', async () => {
    await started({ 0: { title: 'A' }, 1: { title: 'x' } }, (p) => p.forNow.add(0));
    const drawn = () => program.calls.filter((c) => c.cmd === 'render_key').map((c) => c.args['pos']);
    expect(drawn()).toEqual([0, 1]);
    await timers.advance(2000);
    expect(drawn()).toEqual([0, 1, 0]);
    showWindow(false);
    await timers.advance(60000);
    expect(drawn()).toEqual([0, 1, 0]);
    showWindow(true);
    program.forNow.clear();
    await timers.advance(2000);
    expect(drawn()).toEqual([0, 1, 0, 0]);
    await timers.advance(10000);
    expect(drawn()).toEqual([0, 1, 0, 0]);
    // Both are cached now: the page drawn again asks for neither.
    edit((p) => (p.pages[0]!.keys['1']!['title'] = 'y'));
    await settle();
    edit((p) => (p.pages[0]!.keys['1']!['title'] = 'x'));
    await settle();
    expect(drawn()).toEqual([0, 1, 0, 0, 1]);
  });

  /** A started page drawing the face at position 5, which comes lacking a layer for now. */
  async function drawingFaceForNow() {
    await started({ 0: { title: 'A' } });
    const faces = () => program.calls.filter((c) => c.cmd === 'render_key' && c.args['pos'] === 5).length;
    program.forNow.add(5);
    const shown: string[] = [];
    const stop = store.drawFace({ device: 'deck', pos: 5, key: { title: 'B' }, page: 0, pages: 1 }, (url) => shown.push(url));
    await settle();
    return { faces, shown, stop };
  }

  it('asks again for a single face lacking a layer for now, until it comes complete or is no longer shown', async () => {
    const { faces, shown, stop } = await drawingFaceForNow();
    expect([faces(), shown.length]).toEqual([1, 1]);
    await timers.advance(2000);
    expect([faces(), shown.length]).toEqual([2, 2]);
    // Hidden, it waits; shown again and complete, it is asked once more and then left alone.
    showWindow(false);
    await timers.advance(60000);
    expect(faces()).toBe(2);
    showWindow(true);
    program.forNow.clear();
    await timers.advance(2000);
    await timers.advance(10000);
    expect([faces(), shown.length]).toEqual([3, 3]);

    // Stopped while it lacks a layer: no more asks, and a late answer isn't shown.
    program.forNow.add(5);
    program.holding.add('render_key');
    const stopLater = store.drawFace({ device: 'deck', pos: 5, key: { title: 'C' }, page: 0, pages: 1 }, (url) => shown.push(url));
    stopLater();
    program.holding.clear();
    program.held.splice(0).forEach((release) => release());
    await timers.advance(10000);
    expect([faces(), shown.length]).toEqual([4, 3]);
    stop();
  });

  it('a face asked for again keeps its picture when a drawing fails, and once no longer shown is asked no more and wakes nothing', async () => {
    const { faces, shown, stop } = await drawingFaceForNow();
    program.failRender = true;
    await timers.advance(2000);
    expect([faces(), shown.length, timers.armed]).toEqual([2, 1, 1]);
    program.failRender = false;
    await timers.advance(2000);
    expect([faces(), shown.length, timers.armed]).toEqual([3, 2, 1]);
    stop();
    expect(timers.armed).toBe(0);
    await timers.advance(60000);
    expect([faces(), shown.length]).toEqual([3, 2]);
  });

  it('keeps the previous pictures when a drawing fails', async () => {
    await started();
    const before = store.state.pictures;
    program.failRender = true;
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'B'));
    await settle();
    expect(store.state.pictures).toBe(before);
  });

  it('keeps the cache bounded, dropping the least recently used', () => {
    const cache = new LruCache<number>(2);
    cache.set('a', 1);
    cache.set('b', 2);
    cache.get('a');
    cache.set('c', 3);
    expect([cache.get('a'), cache.get('b'), cache.get('c'), cache.size]).toEqual([1, undefined, 3, 2]);
  });
});

describe('settings the program refuses', () => {
  beforeEach(() => started());
  const TOO_LARGE = 'The settings are too large to save';

  it.each([
    ['the brightness', 'set_brightness', async () => {
      store.moveBrightness(80);
      await timers.advance(200);
    }],
    ['the automatic updates', 'set_auto_update', () => store.setAutoUpdate(true)],
    ['the profile on the deck', 'show_on_deck', () => store.showOnDeck('Work')],
  ])('tells why %s stayed as it was', async (_, command, change) => {
    program.refusing.set(command, TOO_LARGE);
    await change();
    await settle();
    expect(program.count(command)).toBe(1);
    expect(store.state.toast).toBe(TOO_LARGE);
    expect(store.state.brightness).toBe(50);
  });

  it('leaves the slider where it was moved to again while a refused level was asked for', async () => {
    program.refusing.set('set_brightness', TOO_LARGE);
    program.holding.add('set_brightness');
    store.moveBrightness(80);
    await timers.advance(200);
    store.moveBrightness(20);
    program.held.shift()!();
    await settle();
    expect(store.state.toast).toBe(TOO_LARGE);
    expect(store.state.brightness).toBe(20);
  });
});

describe('profiles', () => {
  beforeEach(() => started());

  it('writes a new profile and a copy under unique names as new files', async () => {
    program.profiles.set('New profile', { name: 'New profile', device: 'deck', pages: [] });
    await store.reloadOverview();
    await store.newProfile();
    await timers.advance(350);
    await store.duplicateOpen();
    await timers.advance(350);
    const saves = program.calls.filter((c) => c.cmd === 'save_profile').map((c) => [c.args['oldName'], (c.args['profile'] as Profile).name]);
    expect(saves).toEqual([[null, 'New profile 2'], [null, 'New profile 2 copy']]);
    expect(store.state.snapshot.name).toBe('New profile 2 copy');
  });

  it('never gives a second new profile the name of one saved a moment before the overview heard of it', async () => {
    // "+" twice in quick succession: the second saves the first, and the overview is still the old one.
    await store.newProfile();
    await store.newProfile();
    await timers.advance(350);
    const saved = program.calls.filter((c) => c.cmd === 'save_profile').map((c) => (c.args['profile'] as Profile).name);
    expect(saved).toEqual(['New profile', 'New profile 2']);
  });

  it('refuses to save a new profile for the first time under the name of another one', async () => {
    await store.newProfile();
    edit((p) => (p.name = ' Work '));
    await timers.advance(350);
    expect(program.count('save_profile')).toBe(0);
    expect(store.state.refused).toMatchObject({ name: 'Work', error: "There's already a profile called Work" });
    expect(store.state.profile?.name).toBe(' Work ');
    expect(program.profiles.get('Work')!.pages[0]!.keys['0']).toEqual({ title: 'A' });
    edit((p) => (p.name = 'Fresh'));
    await timers.advance(350);
    expect([...program.profiles.keys()]).toEqual(['Work', 'Fresh']);
  });

  it('deletes the open profile and opens the deck\'s next one', async () => {
    program.profiles.set('Other', { name: 'Other', device: 'deck', pages: [{ name: 'P', keys: {} }] });
    await store.reloadOverview();
    await store.deleteNamed('Work');
    expect(program.profiles.has('Work')).toBe(false);
    expect(store.state.profile?.name).toBe('Other');
  });

  it('deletes the open profile for good while an edit waits for autosave or a save is on its way', async () => {
    // An edit made just before the delete: its autosave must not write the profile back.
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'Last edit'));
    program.holding.add('delete_profile');
    const first = store.deleteNamed('Work');
    await settle();
    await timers.advance(350);
    program.held.shift()!();
    await first;
    expect(program.count('save_profile')).toBe(0);
    expect(program.profiles.has('Work')).toBe(false);

    // A new profile whose first save is on its way when it is deleted: the file it makes goes too.
    program.holding = new Set(['save_profile']);
    await store.newProfile();
    await timers.advance(350);
    const second = store.deleteOpen();
    await settle();
    program.held.shift()!();
    await second;
    expect(program.profiles.has('New profile')).toBe(false);
    expect(program.calls.filter((c) => c.cmd === 'delete_profile').map((c) => c.args['name'])).toEqual(['Work', 'New profile']);
  });

  it('never takes the menu\'s delete of a saved profile for an unsaved one typed with its name', async () => {
    await store.newProfile();
    edit((p) => (p.name = 'Work'));
    await store.deleteNamed('Work');
    // Pending edits are saved first, which is refused: nothing is deleted and nothing dropped.
    expect(store.state.snapshot.name).toBeNull();
    expect(store.state.profile?.name).toBe('Work');
    expect(program.count('delete_profile')).toBe(0);
    expect(store.state.refused).toMatchObject({ name: 'Work', error: "There's already a profile called Work" });
    expect(store.state.toast).toBe("That can't be done until the changes to Work are saved, and there's already a profile called Work: give it another name.");
  });

  it('drops a profile that was never saved without asking the program', async () => {
    await store.newProfile();
    await store.deleteOpen();
    expect(program.count('delete_profile')).toBe(0);
    expect(program.count('save_profile')).toBe(0);
    expect(store.state.profile?.name).toBe('Work');
  });
});

describe('theme saves', () => {
  const host = () => ({
    bridge: program, timers, moveTheme: (old: string, work: () => Promise<string | null>) => store.moveTheme(old, work),
    showToast: (t: string) => store.showToast(t),
    closed: () => {}, changed: () => {},
  });
  const theme = { name: 'Mine', background: '#000000', icon: '#FFFFFF', text: '#FFFFFF', builtIn: false };
  beforeEach(() => started());

  it('saves a change made just before closing, once, and renames nothing for the same name', async () => {
    const s = new ThemeSession(theme, false, host());
    s.set('background', '#111111');
    await timers.advance(100);
    await s.flush();
    await s.save('Mine');
    await timers.advance(1000);
    const saves = program.calls.filter((c) => c.cmd === 'save_theme');
    expect(saves.map((c) => [c.args['oldName'], (c.args['theme'] as Record<string, unknown>)['background']])).toEqual([['Mine', '#111111']]);
  });

  it('runs saves in order, each with the values of its time, and nothing after a delete', async () => {
    const s = new ThemeSession(theme, false, host());
    s.set('text', '#222222');
    const first = s.save('Renamed');
    s.set('text', '#333333');
    const gone = s.delete();
    const late = s.save();
    await Promise.all([first, gone, late]);
    await timers.advance(1000);
    expect(program.calls.filter((c) => c.cmd === 'save_theme' || c.cmd === 'delete_theme').map((c) => [c.cmd, c.args['name'] ?? c.args['oldName']])).toEqual([
      ['save_theme', 'Mine'], ['delete_theme', 'Renamed'],
    ]);
    expect(s.deleted).toBe(true);
  });

  it('keeps the saved name when a save fails', async () => {
    const s = new ThemeSession(theme, false, host());
    program.failSave = 'That name is taken.';
    s.set('icon', '#444444');
    expect(await s.save('Other')).toBe(false);
    expect(s.savedName).toBe('Mine');
    expect(store.state.toast).toBe('That name is taken.');
    program.failSave = null;
    expect(await s.save('Other')).toBe(true);
    expect(s.savedName).toBe('Other');
    expect(await s.save()).toBe(true);
  });

  it('tells why a rename was refused until one is made or the typed name is put back', async () => {
    const s = new ThemeSession(theme, false, host());
    const why = "The theme Mine keeps its name, because the profile Old on it couldn't be saved: Couldn't save /p/Old.json: Permission denied";
    program.failSave = why;
    expect(await s.save('Other')).toBe(false);
    await timers.advance(6000);
    expect([s.failure, store.state.toast]).toEqual([why, null]);
    program.failSave = null;
    expect(await s.save('Other')).toBe(true);
    expect(s.failure).toBeNull();
    program.failSave = why;
    expect(await s.save('Again')).toBe(false);
    s.forgetFailure();
    expect(s.failure).toBeNull();
  });
});

describe('a theme renamed or deleted under the page\'s edits', () => {
  const host = () => ({
    bridge: program, timers, moveTheme: (old: string, work: () => Promise<string | null>) => store.moveTheme(old, work),
    showToast: (t: string) => store.showToast(t), closed: () => {}, changed: () => {},
  });
  const ocean = { name: 'Ocean', background: '#000000', icon: '#FFFFFF', text: '#FFFFFF', builtIn: false };
  const onOcean = (p: FakeProgram) => {
    p.profiles.get('Work')!['pack'] = 'ocean';
    p.profiles.set('Home', { name: 'Home', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
  };
  const title = (name: string) => program.profiles.get(name)!.pages[0]!.keys['0']?.['title'];

  it.each([
    ['renamed', (s: ThemeSession) => s.save('Sea'), 'Sea'],
    ['deleted', (s: ThemeSession) => s.delete(), undefined],
  ])('ends with the open profile on the theme %s, its edits made meanwhile kept', async (_, move, pack) => {
    await started(undefined, onOcean);
    const s = new ThemeSession(ocean, false, host());
    program.holding = new Set(['save_theme', 'delete_theme']);
    const moving = move(s);
    await settle();
    // Typed while the program writes the profile anew on the theme's new name.
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'typed meanwhile'));
    program.held.shift()!();
    await moving;
    await timers.advance(350);
    expect([program.profiles.get('Work')!['pack'], title('Work')]).toEqual([pack, 'typed meanwhile']);
    expect(store.state.profile?.['pack']).toBe(pack);
    expect(store.hasUnsavedEdits()).toBe(false);
  });

  it('while the open profile\'s save is refused, says so for every rename and delete asked for, and the theme stays as it is', async () => {
    await started(undefined, onOcean);
    program.refusing.set('save_profile', 'The profile Work is too large to save');
    edit((p) => (p.pages[0]!.keys['0']!['title'] = 'big'));
    await timers.advance(350);
    const s = new ThemeSession(ocean, false, host());
    s.failure = "There's already a theme called Sea";
    const waits = "That can't be done until the changes to Work are saved, and it's too large to save: remove pictures or text, or split it into profiles.";
    const toasts = store.state.toasts;
    expect(await s.save('Sea')).toBe(false);
    expect([s.savedName, s.failure, store.state.toast]).toEqual(['Ocean', null, waits]);
    await timers.advance(5000);
    await s.delete();
    await s.delete();
    expect([s.deleted, store.state.toast, store.state.toasts - toasts]).toEqual([false, waits, 3]);
    expect(program.count('save_theme') + program.count('delete_theme')).toBe(0);
  });

  it('saves a late change of a profile left on a theme renamed since, over the file the program wrote', async () => {
    await started(undefined, onOcean);
    const work = store.opening;
    await store.openProfile('Home');
    expect(await new ThemeSession(ocean, false, host()).save('Sea')).toBe(true);
    store.editKey(work, 0, 0, (k) => ({ ...k, title: 'late' }));
    await settle();
    expect([program.profiles.get('Work')!['pack'], title('Work'), store.state.lost]).toEqual(['Sea', 'late', []]);
  });
});

describe('start and the kept place', () => {
  const pages = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `P${i + 1}`, keys: {} }));
  const seed = (place: unknown) => (p: FakeProgram) => {
    p.profiles.set('Home', { name: 'Home', device: 'deck', pages: pages(3) });
    p.place = place;
  };

  it('shows the frame only once the deck\'s profile is open', async () => {
    program = new FakeProgram();
    program.profiles.set('Work', { name: 'Work', device: 'deck', pages: [{ name: 'Main', keys: {} }] });
    program.holdProfile = true;
    store = new Store(program, new ManualTimers(), 4, Object.assign(new EventTarget(), { hidden: false }) as never);
    const starting = store.start();
    await settle();
    expect([store.state.overview !== null, store.state.deckId, store.state.started]).toEqual([true, 'deck', false]);
    program.held.shift()!();
    await starting;
    expect([store.state.profile?.name, store.state.started]).toEqual(['Work', true]);
  });

  it.each([
    ['the deck, profile, page and key left', { deck: 'deck', profile: 'Home', page: 2, key: 1 }, ['Home', 2, 1]],
    ['the profile and page, without a key the deck lacks', { deck: 'deck', profile: 'Home', page: 1, key: 7 }, ['Home', 1, null]],
    ['the profile on its first page when the page is gone', { deck: 'deck', profile: 'Home', page: 3, key: 1 }, ['Home', 0, null]],
    ['the deck\'s own profile when the profile is gone', { deck: 'deck', profile: 'Gone', page: 1, key: 1 }, ['Work', 0, null]],
    ['the first deck when the deck is gone', { deck: 'other', profile: 'Home', page: 1, key: 1 }, ['Work', 0, null]],
    ['the deck\'s own profile with no place kept', null, ['Work', 0, null]],
    ['the deck\'s own profile for a place it can\'t read', 'junk', ['Work', 0, null]],
  ])('opens %s', async (_, place, [profile, page, key]) => {
    await started(undefined, seed(place));
    expect([store.state.deckId, store.state.profile?.name, store.state.page, store.state.selected]).toEqual(['deck', profile, page, key]);
  });

  it('tells the program the place whenever it changes, and only then', async () => {
    await started(undefined, seed(null));
    expect(program.place).toEqual({ deck: 'deck', profile: 'Work', page: 0, key: null });
    await store.openProfile('Home');
    store.setPage(2);
    store.select(1);
    store.select(1);
    edit((p) => (p.name = 'House'));
    await timers.advance(350);
    expect(program.place).toEqual({ deck: 'deck', profile: 'House', page: 2, key: 1 });
    const told = program.calls.filter((c) => c.cmd === 'editor_place' && 'place' in c.args).map((c) => c.args['place']);
    expect(told).toEqual([
      { deck: 'deck', profile: 'Work', page: 0, key: null }, { deck: 'deck', profile: 'Home', page: 0, key: null },
      { deck: 'deck', profile: 'Home', page: 2, key: null }, { deck: 'deck', profile: 'Home', page: 2, key: 1 },
      { deck: 'deck', profile: 'House', page: 2, key: 1 },
    ]);
  });
});
