// The page's one state record and its flow of data to and from the program: start, choosing a
// deck, opening a profile, autosave, the reload on "changed", key pictures, the toast, and the
// place the program keeps for the next editor.

import { toBase64, type Bridge, type KeyPng } from '../bridge';
import { isLive, type Json } from './catalogue';
import type { Outcome } from './edits';
import { LruCache } from './lru';
import { rebase } from './rebase';
import { uniqueProfileName } from './pages';
import { isDeckPosition, readPlace, startDeck, startProfile, type Place } from './place';
import {
  canonicalText, deepCopy, gridPositions, hasScreen, themeRecord, type Deck, type Key, type Overview, type Profile,
} from './profile';
import type { Visibility } from './setup';
import { lostSentence, typedTexts, unsavedSentence, waitsForSave, type Refused } from './unsaved';

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/** A document that is never hidden, where there is no document. */
const alwaysShown = { hidden: false, addEventListener: () => {}, removeEventListener: () => {} } as unknown as Visibility;

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as number),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as number),
};

export interface State {
  /** The start is over: the first overview has come and the deck's profile is open. */
  started: boolean;
  /** The window is hidden: live keys aren't drawn again and OBS isn't asked. */
  hidden: boolean;
  overview: Overview | null;
  deckId: string | null;
  profile: Profile | null;
  snapshot: { name: string | null; text: string };
  page: number;
  selected: number | null;
  /** Whether the key inspector edits the selected key's second state. */
  second: boolean;
  toast: string | null;
  /** Counts the toasts shown: the same message shown again is a new toast. */
  toasts: number;
  clipboard: Key | null;
  unknownDecks: Json;
  /** Key position to picture data address, for the current page. */
  pictures: Record<number, string>;
  brightness: number;
  /** An import runs: the import buttons are disabled. */
  importing: boolean;
  report: { source: string; text: string } | null;
  /** The theme the right column edits in place of the key inspector; `focus` moves the focus to it. */
  theme: { name: string; focus: boolean } | null;
  guide: boolean;
  /**
   * A save of the open profile the program refused, while the page holds its edits: marked
   * until a save is made or the edits are gone.
   */
  refused: Refused | null;
  /** Late edits the program didn't save, each told in one sentence until dismissed. */
  lost: Lost[];
}

export type ImportKind = 'streamDock' | 'elgato' | 'file';

export const AUTOSAVE_MS = 350;
export const BRIGHTNESS_MS = 200;
export const TOAST_MS = 5000;
export const LIVE_REFRESH_MS = 2000;
/** Pictures kept for the page's lifetime; the least recently used go first beyond this. */
export const PICTURE_CACHE_LIMIT = 600;
/**
 * How long a profile left for another takes late changes after it was left or took the last
 * one: late keys come within about a second.
 */
export const LEFT_MS = 3000;

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function pngDataUrl(bytes: Uint8Array): string {
  return `data:image/png;base64,${toBase64(bytes)}`;
}

/** A late edit the program didn't save, as told. */
export interface Lost {
  id: number;
  text: string;
  /** The texts it held, whole, one a line (none: empty), for the user to copy. */
  typed: string;
}

/** A profile left for another that still takes late changes. */
interface Left {
  name: string;
  /** The profile as this page last saved it, or is about to. */
  profile: Profile;
  /** The profile as its file holds it, as far as this page knows: as last read or saved. */
  written: Profile;
  /**
   * The stamp of its file as this page last read or wrote it: the program writes a late
   * change only over that file, so it never undoes another writer's newer one.
   */
  stamp: string | null;
  /** A save waiting its turn, which later changes join. */
  queued: boolean;
  /** Opened again since, by this opening: late changes go on into it. */
  next: number | null;
  /** Deleted, or its file written by someone else: what is still waiting is not saved. */
  dropped: boolean;
  /** What the page tells of its late edits the program didn't save, while it does, and why. */
  lost: number | null;
  why: string;
  /** Ends its time for late changes. */
  timer: unknown;
}

/** A profile the program answered with the stamp of its file. */
interface Stamped {
  profile: Profile;
  stamp: string;
}

/**
 * A save asked for the stamp of what it wrote: none when a late save found the file changed
 * (`why` says how).
 */
interface SaveAnswer {
  saved: boolean;
  stamp?: string;
  why?: string;
}

/** Late edits told at once at most; the oldest go first. */
export const LOST_SHOWN = 5;

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export class Store {
  state: State = {
    started: false,
    hidden: false,
    overview: null,
    deckId: null,
    profile: null,
    snapshot: { name: null, text: '' },
    page: 0,
    selected: null,
    second: false,
    toast: null,
    toasts: 0,
    clipboard: null,
    unknownDecks: [],
    pictures: {},
    brightness: 0,
    importing: false,
    report: null,
    theme: null,
    guide: false,
    refused: null,
    lost: [],
  };
  private listeners = new Set<() => void>();
  private autosaveTimer: unknown = null;
  private toastTimer: unknown = null;
  private brightnessTimer: unknown = null;
  private liveTimer: unknown = null;
  private saving: Promise<boolean> = Promise.resolve(true);
  /** Saves that have ended, so a reload can tell one ended while its answer was on its way. */
  private savesEnded = 0;
  /** The stamp of the held profile's file as this page last read or wrote it; none before its first save. */
  private stamp: string | null = null;
  /** Bumped whenever another profile opens, so late answers for the previous one are dropped. */
  private opened = 0;
  /** The opening of the profile the page holds now; `opened` runs ahead while another is read. */
  private held = 0;
  /**
   * The profiles left for another, by the opening that held them, as saved: a change that
   * comes for one after it was left (keys typed before the click that opened the next one) is
   * saved into its file, for a short while, and only over the file as this page last saw it.
   */
  private left = new Map<number, Left>();
  private pictureInputs = '';
  private refresh = 0;
  /** A picture on show lacks a layer for now: it is asked for again with the live keys. */
  private drawnForNow = false;
  /** Single faces on show that lack a layer for now: each is asked for again with the live keys. */
  private facesForNow = new Set<() => void>();
  /** The place last told to the program. */
  private placeText = '';
  /** The late edits told so far, to tell each its own. */
  private lostTold = 0;
  /** The sentence of the changes not saved last told to the program (none: there are none). */
  private unsavedText: string | null = null;
  /** Whether the open profile differs from its snapshot, as last worked out for these two. */
  private editsSeen: { profile: Profile | null; text: string; holds: boolean } | null = null;
  readonly cache: LruCache<string>;

  constructor(
    readonly bridge: Bridge,
    readonly timers: Timers = realTimers,
    cacheLimit = PICTURE_CACHE_LIMIT,
    readonly visibility: Visibility = globalThis.document ?? alwaysShown,
  ) {
    this.cache = new LruCache(cacheLimit);
    this.state.hidden = visibility.hidden;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<State>): void {
    this.state = { ...this.state, ...patch };
    // The mark stays as long as the edits it is about: undone, they need no save.
    if (this.state.refused !== null && !this.holdsEdits()) this.state = { ...this.state, refused: null };
    for (const fn of this.listeners) fn();
    this.updatePictures();
    this.tellPlace();
    this.tellUnsaved();
  }

  get deck(): Deck | null {
    return this.state.overview?.devices.find((d) => d.id === this.state.deckId) ?? null;
  }

  // --- Start and overview --------------------------------------------------------------------

  /**
   * Reads the overview and opens the deck, profile, page and key where the user left the
   * editor (the place the program kept), else the deck's own profile. The frame shows from
   * then on: until the profile is open it would show the empty state of a deck that has one.
   */
  async start(): Promise<void> {
    this.bridge.onEvent((name) => {
      if (name === 'changed') void this.onChanged();
    });
    this.visibility.addEventListener('visibilitychange', () => this.takeVisibility());
    void this.bridge.call('unknown_decks').then((u) => this.set({ unknownDecks: u as Json }), () => {});
    const kept = this.bridge.call('editor_place').then(readPlace, () => null);
    try {
      const overview = (await this.bridge.call('overview')) as Overview;
      this.takeOverview(overview);
      const place = await kept;
      const deck = startDeck(overview, place);
      const profile = startProfile(overview, place, deck);
      if (profile === null) return await this.selectDeck(deck);
      this.set({ deckId: deck });
      await this.openProfile(profile);
      if (place !== null) this.takePlace(place);
    } finally {
      this.set({ started: true });
    }
  }

  /** The kept page and key, where the open profile still has that page and the deck that key. */
  private takePlace(place: Place): void {
    const open = this.state.profile;
    const deck = this.deck;
    if (open === null || open.name !== place.profile || place.page >= open.pages.length) return;
    const key = place.key !== null && deck !== null && isDeckPosition(deck, place.key) ? place.key : null;
    this.set({ page: place.page, selected: key });
  }

  /** Tells the program where the user is now, once the start is over and when it changes. */
  private tellPlace(): void {
    const { started, overview, deckId, snapshot, page, selected } = this.state;
    if (!started || overview === null) return;
    const place: Place = { deck: deckId, profile: snapshot.name, page, key: selected };
    const text = JSON.stringify(place);
    if (text === this.placeText) return;
    this.placeText = text;
    this.bridge.call('editor_place', { place }).catch(() => {});
  }

  /**
   * Tells the program whether the page holds changes it refused to save, in the sentence the
   * page shows: the window asks before it closes, and the editor isn't ended while hidden.
   */
  private tellUnsaved(): void {
    const refused = this.state.refused;
    const text = refused === null ? null : unsavedSentence(refused);
    if (text === this.unsavedText) return;
    this.unsavedText = text;
    this.bridge.call('editor_unsaved', { text }).catch(() => {});
  }

  /** A hidden window stops drawing live keys; shown again, they are drawn at once and go on. */
  private takeVisibility(): void {
    const hidden = this.visibility.hidden;
    if (hidden === this.state.hidden) return;
    if (!hidden) this.refresh++;
    this.set({ hidden });
  }

  private takeOverview(overview: Overview): void {
    this.set({ overview, brightness: overview.brightness });
  }

  async reloadOverview(): Promise<void> {
    try {
      this.takeOverview((await this.bridge.call('overview')) as Overview);
    } catch (e) {
      this.showToast(errorText(e));
    }
  }

  async selectDeck(id: string | null): Promise<void> {
    if (!(await this.savePending())) return;
    const overview = this.state.overview;
    this.set({ deckId: id });
    if (!overview || id === null) return this.openProfile(null);
    const shown = overview.showing[id];
    const name = shown ?? overview.profiles.find((p) => p.device === id)?.name ?? null;
    await this.openProfile(name);
  }

  // --- The open profile ----------------------------------------------------------------------

  /** Reads the profile `name` with the stamp of its file; null when there is none. */
  private async readStamped(name: string): Promise<Stamped | null> {
    const answer = (await this.bridge.call('profile', { name, withStamp: true })) as Stamped | null;
    return answer && answer.profile ? answer : null;
  }

  async openProfile(name: string | null): Promise<void> {
    if (!(await this.savePending())) return;
    const ticket = ++this.opened;
    // The profile the page holds, opened again: what the user does to it while it is read, and
    // a save of that which ends meanwhile, are newer than the answer.
    const again = name !== null && name === this.state.snapshot.name ? this.held : null;
    let saves = this.savesEnded;
    let answer: Stamped | null = null;
    if (name !== null) {
      // Read after the saves already waiting, late ones too, and before any that comes
      // meanwhile, so the answer holds exactly what they wrote.
      const read = () => {
        saves = this.savesEnded;
        return this.readStamped(name);
      };
      const reading = this.saving.then(read, read);
      this.saving = reading.then(() => true, () => true);
      try {
        answer = await reading;
      } catch (e) {
        this.showToast(errorText(e));
        return;
      }
    }
    if (ticket !== this.opened) return;
    if (again === this.held && (this.hasUnsavedEdits() || saves !== this.savesEnded)) return;
    this.clearAutosave();
    const profile = answer?.profile ?? null;
    // A profile left a moment ago, opened again: what came for it that its file doesn't hold
    // yet (still coming while it was read, or waiting to be saved) is carried over into it.
    const earlier = profile === null ? undefined : this.latestLeft(profile.name);
    this.leave(ticket, profile?.name ?? null);
    this.stamp = answer?.stamp ?? null;
    this.set({
      profile,
      snapshot: profile ? { name: profile.name, text: JSON.stringify(profile) } : { name: null, text: '' },
      page: 0,
      selected: null,
      second: false,
      theme: null,
    });
    const carried = profile && earlier ? rebase(earlier.written, earlier.profile, profile) : null;
    if (carried !== null && JSON.stringify(carried) !== JSON.stringify(profile)) this.edit(carried);
  }

  /** The profile named `name` as last left and not opened again since, if it still takes late changes. */
  private latestLeft(name: string): Left | undefined {
    let latest: Left | undefined;
    for (const left of this.left.values()) if (left.name === name && left.next === null && !left.dropped) latest = left;
    return latest;
  }

  hasUnsavedEdits(): boolean {
    const p = this.state.profile;
    return p !== null && JSON.stringify(p) !== this.state.snapshot.text;
  }

  /** hasUnsavedEdits, worked out once for each profile and snapshot (a profile may be large). */
  private holdsEdits(): boolean {
    const { profile, snapshot } = this.state;
    const seen = this.editsSeen;
    if (seen !== null && seen.profile === profile && seen.text === snapshot.text) return seen.holds;
    const holds = this.hasUnsavedEdits();
    this.editsSeen = { profile, text: snapshot.text, holds };
    return holds;
  }

  /**
   * Which opening of a profile the page holds now: a change meant for an earlier one has
   * nowhere to go. A panel drawn while another profile is being read still shows the one held,
   * so it is told that one's opening, not the one on its way.
   */
  get opening(): number {
    return this.held;
  }

  /**
   * Changes one key of the open profile as it stands now, so a change that comes late (keys
   * typed into a field that reach the page after the key's panel went) overwrites no edit made
   * since. `change` is given the key as it is now (empty where there is none) and gives the key
   * to keep, or null to take it out. Nothing changes when another profile has opened since
   * `opening`, or the page has gone.
   */
  editKey(opening: number, page: number, pos: number, change: (key: Key) => Key | null): void {
    this.editProfile(opening, (next) => {
      if (!next.pages[page]) return null;
      const keys = (next.pages[page]!.keys ??= {});
      const key = change(keys[String(pos)] ?? {});
      if (key === null) delete keys[String(pos)];
      else keys[String(pos)] = key;
      return next;
    });
  }

  /**
   * Changes the profile of `opening` as it stands now: `change` is given a copy to change and
   * gives it back, or null to change nothing. The profile the page holds is edited as usual; one
   * left since for another profile is saved with the change, unless it was deleted since. One
   * opened again since passes the change on to that opening, unless it was changed there
   * since at the same place.
   */
  editProfile(opening: number, change: (profile: Profile) => Profile | null): void {
    if (opening === this.held) {
      const next = this.state.profile === null ? null : change(deepCopy(this.state.profile));
      if (next !== null) this.edit(next);
      return;
    }
    const left = this.left.get(opening);
    if (left === undefined) return;
    const before = left.profile;
    const next = change(deepCopy(before));
    if (next === null) return;
    left.profile = next;
    this.keepLeft(opening, left);
    // Its file was written by someone else: not saved either, but told with the rest.
    if (left.dropped) return this.tellLost(left, null);
    if (left.next !== null) return this.editProfile(left.next, (now) => rebase(before, next, now));
    this.saveLeft(opening);
  }

  /**
   * The page lets go of the profile it holds for the opening `ticket` (of the profile named
   * `next`, if any). The profile left is kept for late changes, with what came for it while the
   * next one was read saved; the earlier openings of the next profile pass theirs on to it.
   */
  private leave(ticket: number, next: string | null): void {
    const { profile, snapshot } = this.state;
    for (const left of this.left.values()) if (left.name === next && left.next === null) left.next = ticket;
    if (profile !== null && snapshot.name !== null) {
      const opening = this.held;
      const left: Left = {
        name: snapshot.name, profile, written: JSON.parse(snapshot.text) as Profile, stamp: this.stamp, queued: false,
        next: snapshot.name === next ? ticket : null, dropped: false, lost: null, why: '', timer: null,
      };
      this.keepLeft(opening, left);
      if (left.next === null && JSON.stringify(profile) !== snapshot.text) this.saveLeft(opening);
    }
    this.held = ticket;
  }

  /** Keeps a profile left for late changes until LEFT_MS after now. */
  private keepLeft(opening: number, left: Left): void {
    if (left.timer !== null) this.timers.clearTimeout(left.timer);
    this.left.set(opening, left);
    // What is already waiting is still saved; nothing later is.
    left.timer = this.timers.setTimeout(() => {
      if (this.left.get(opening) === left) this.left.delete(opening);
    }, LEFT_MS);
  }

  /** A profile left earlier that is deleted gets no late changes. */
  private forget(name: string): void {
    for (const [opening, left] of this.left) if (left.name === name) this.drop(opening, left);
  }

  private drop(opening: number, left: Left): void {
    left.dropped = true;
    if (left.timer !== null) this.timers.clearTimeout(left.timer);
    if (this.left.get(opening) === left) this.left.delete(opening);
  }

  /**
   * Saves a profile left for another, after the saves before; later changes join a save still
   * waiting. The program writes it only over the file as this page last saw it: where someone
   * else wrote or deleted the file since, the save is dropped, and so is every later one.
   */
  private saveLeft(opening: number): void {
    const left = this.left.get(opening);
    if (left === undefined || left.queued) return;
    left.queued = true;
    const save = async () => {
      left.queued = false;
      // Opened again meanwhile: the opening after it has taken its changes.
      if (left.dropped || left.next !== null) return true;
      const profile = left.profile;
      try {
        const answer = (await this.bridge.call('save_profile', {
          oldName: left.name, profile, stamp: left.stamp ?? '',
        })) as SaveAnswer;
        if (!answer.saved) {
          // Kept until its time is up, so the late edits still coming are told too.
          left.dropped = true;
          this.tellLost(left, answer.why ?? 'its file changed meanwhile');
          return true;
        }
        left.name = profile.name.trim();
        left.stamp = answer.stamp ?? null;
        left.written = profile;
        // Saved after all, with a later change: nothing was lost.
        if (left.lost !== null) this.untellLost(left);
      } catch (e) {
        // Kept: a later change to it tries again with this one.
        this.tellLost(left, errorText(e));
      }
      return true;
    };
    this.saving = this.saving.then(save, save);
  }

  /** Replaces the open profile with an edited copy; autosave follows 350 ms after the last edit. */
  edit(profile: Profile): void {
    this.set({ profile });
    this.clearAutosave();
    if (this.hasUnsavedEdits()) this.autosaveLater();
  }

  private autosaveLater(): void {
    this.autosaveTimer = this.timers.setTimeout(() => {
      this.autosaveTimer = null;
      void this.savePending(false);
    }, AUTOSAVE_MS);
  }

  private clearAutosave(): void {
    if (this.autosaveTimer !== null) this.timers.clearTimeout(this.autosaveTimer);
    this.autosaveTimer = null;
  }

  /**
   * Saves unsaved edits; saves run one after another so a rename is never overtaken. For an
   * action that needs the save (`action`, all but autosave), a refusal says that the action
   * has to wait, each time.
   */
  savePending(action = true): Promise<boolean> {
    this.saving = this.saving.then(() => this.saveNow(action), () => this.saveNow(action));
    return this.saving;
  }

  private async saveNow(action: boolean): Promise<boolean> {
    const profile = this.state.profile;
    if (profile === null) return true;
    const text = JSON.stringify(profile);
    if (text === this.state.snapshot.text) return true;
    this.clearAutosave();
    // The profile held, not one being read: that one may open while this save is on its way.
    const ticket = this.held;
    // A first save (no old name) is never refused by the program, even under a name another
    // profile has, and later saves by that name could then land in the other profile's file.
    const name = profile.name.trim();
    if (this.state.snapshot.name === null && (this.state.overview?.profiles ?? []).some((p) => p.name === name)) {
      this.refuse(name, `There's already a profile called ${name}`, action);
      return false;
    }
    let answer: SaveAnswer;
    try {
      answer = (await this.bridge.call('save_profile', { oldName: this.state.snapshot.name, profile, withStamp: true })) as SaveAnswer;
    } catch (e) {
      if (ticket === this.held) this.refuse(this.state.snapshot.name ?? name, errorText(e), action);
      return false;
    }
    this.savesEnded++;
    // The profile may have been left while the save was on its way: its late saves go over this file.
    const left = this.left.get(ticket);
    if (left !== undefined) {
      left.stamp = answer.stamp ?? null;
      left.written = profile;
    }
    if (ticket === this.held) {
      this.stamp = answer.stamp ?? null;
      this.set({ snapshot: { name, text }, refused: null });
      // An edit made while this save was on its way that undid it matched the older snapshot
      // and asked for no save: the file now holds what it undid, so it is saved too.
      if (this.hasUnsavedEdits() && this.autosaveTimer === null) this.autosaveLater();
    }
    return true;
  }

  /**
   * The open profile's save was refused: the page marks its edits as not saved until a save is
   * made or they are gone. An action that needs the save says, each time the user asks for
   * it, that it can't be done yet; the mark takes each refusal's reason, and the name typed
   * meanwhile. Autosave adds nothing but the mark.
   */
  private refuse(name: string, error: string, action: boolean): void {
    const refused = { name, error };
    if (action) this.showToast(waitsForSave(refused));
    this.set({ refused });
  }

  /**
   * Tells of the late edits of a profile left that the program didn't save (`why`; null: for
   * the reason told already), in one sentence with what they held, told anew as more come.
   */
  private tellLost(left: Left, why: string | null): void {
    if (why !== null) left.why = why;
    const text = lostSentence(left.name, left.why, left.written, left.profile);
    const typed = typedTexts(left.written, left.profile);
    const told = left.lost === null ? -1 : this.state.lost.findIndex((l) => l.id === left.lost);
    if (told >= 0) {
      this.set({ lost: this.state.lost.map((l, i) => (i === told ? { id: l.id, text, typed } : l)) });
      return;
    }
    left.lost = ++this.lostTold;
    this.set({ lost: [...this.state.lost, { id: left.lost, text, typed }].slice(-LOST_SHOWN) });
  }

  private untellLost(left: Left): void {
    const id = left.lost;
    left.lost = null;
    this.set({ lost: this.state.lost.filter((l) => l.id !== id) });
  }

  dismissLost(id: number): void {
    this.set({ lost: this.state.lost.filter((l) => l.id !== id) });
  }

  /**
   * Renames or deletes a theme through `work`, which gives the theme's new name (null: it is
   * gone, and its profiles go back to Dark) or throws. It runs once the pending edits are saved
   * (not at all when they can't be: false), and saves asked for meanwhile wait for it. The
   * program moves the profiles on the theme to its new name in their files; the page does the
   * same in the profiles it holds, the open one with its unsaved edits and those left that
   * still take late edits, and learns the stamps of the files written, so that no later save
   * of the page writes the old name back or is refused for the move.
   */
  moveTheme(old: string, work: () => Promise<string | null>): Promise<boolean> {
    const step = this.saving.then(async () => {
      if (!(await this.saveNow(true))) return false;
      await this.followTheme(old, await work());
      return true;
    });
    this.saving = step.then(() => true, () => true);
    return step;
  }

  private async followTheme(old: string, next: string | null): Promise<void> {
    const name = old.trim();
    // The same name in every byte: no profile was moved.
    if (next === name) return;
    const on = (p: Profile) => typeof p['pack'] === 'string' && asciiLower(p['pack']) === asciiLower(name);
    const moved = (p: Profile): Profile => {
      const copy = deepCopy(p);
      if (next === null) delete copy['pack'];
      else copy['pack'] = next;
      return copy;
    };
    /** Takes the stamp of `name`'s file when the file holds `written`: the move and nothing else. */
    const stampOf = async (profileName: string, written: Profile): Promise<string | null> => {
      try {
        const answer = await this.readStamped(profileName);
        return answer !== null && canonicalText(answer.profile) === canonicalText(written) ? answer.stamp : null;
      } catch {
        return null;
      }
    };
    const { profile, snapshot } = this.state;
    const opening = this.held;
    if (profile !== null && snapshot.name !== null) {
      const saved = JSON.parse(snapshot.text) as Profile;
      if (on(saved)) {
        const written = moved(saved);
        this.set({ snapshot: { name: snapshot.name, text: JSON.stringify(written) }, profile: on(profile) ? moved(profile) : profile });
        if (this.hasUnsavedEdits() && this.autosaveTimer === null) this.autosaveLater();
        const stamp = await stampOf(snapshot.name, written);
        if (stamp !== null && opening === this.held) this.stamp = stamp;
      }
    }
    for (const left of this.left.values()) {
      if (left.dropped || left.next !== null || !on(left.written)) continue;
      left.written = moved(left.written);
      if (on(left.profile)) left.profile = moved(left.profile);
      left.stamp = (await stampOf(left.name, left.written)) ?? left.stamp;
    }
  }

  /** "changed": read the overview again, and the open profile when it holds no unsaved edits. */
  async onChanged(): Promise<void> {
    await this.reloadOverview();
    const name = this.state.snapshot.name;
    if (name === null || this.hasUnsavedEdits()) return;
    const ticket = this.opened;
    const saves = this.savesEnded;
    let answer: Stamped | null;
    try {
      answer = await this.readStamped(name);
    } catch {
      return;
    }
    // An edit made while the answer was on its way wins over it; so does another open profile,
    // even one whose opening began before this reload read the name.
    const open = this.state.profile;
    if (ticket !== this.opened || answer === null || open === null || this.hasUnsavedEdits()) return;
    if (this.state.snapshot.name !== name) return;
    // A save that ended while the answer was on its way may be newer than the file it read;
    // that save's own "changed" reads it again.
    if (saves !== this.savesEnded) return;
    this.stamp = answer.stamp;
    // Compared as the program writes them, so a name being typed with a blank at its end
    // (which the program trims) isn't rewritten under the cursor.
    if (canonicalText(answer.profile) === canonicalText(open)) return;
    this.set({ profile: answer.profile, snapshot: { name, text: JSON.stringify(answer.profile) } });
  }

  // --- Profiles -----------------------------------------------------------------------------

  /** Starts a profile that is saved for the first time by autosave. */
  private startNew(profile: Profile, keepPlace: boolean): void {
    this.leave(++this.opened, null);
    this.stamp = null;
    const place = keepPlace ? {} : { page: 0, selected: null, second: false };
    this.set({ snapshot: { name: null, text: '' }, theme: null, ...place });
    this.edit(profile);
  }

  /**
   * A name for a new profile or copy. The open profile may have been saved a moment ago (saving
   * pending edits comes first), before the overview heard of it: its name counts as taken too,
   * or a second profile could be written under the same name.
   */
  private uniqueName(base: string): string {
    const open = this.state.profile?.name.trim();
    return uniqueProfileName(this.state.overview, base, open ? [open] : []);
  }

  async newProfile(): Promise<void> {
    const deck = this.state.deckId;
    if (deck === null || !(await this.savePending())) return;
    this.startNew({ name: this.uniqueName('New profile'), device: deck, pages: [{ name: 'Page 1', keys: {} }] }, false);
  }

  async duplicateOpen(): Promise<void> {
    const open = this.state.profile;
    if (open === null || !(await this.savePending())) return;
    const copy = deepCopy(this.state.profile!);
    copy.name = this.uniqueName(`${open.name.trim()} copy`);
    this.startNew(copy, true);
  }

  private async run<T>(work: () => Promise<T>): Promise<T | undefined> {
    try {
      return await work();
    } catch (e) {
      this.showToast(errorText(e));
      return undefined;
    }
  }

  async duplicateNamed(name: string): Promise<void> {
    if (this.state.deckId === null || !(await this.savePending())) return;
    await this.run(async () => {
      const source = (await this.bridge.call('profile', { name })) as Profile | null;
      if (source === null) return;
      const copy = { ...source, name: this.uniqueName(`${name} copy`) };
      await this.bridge.call('save_profile', { oldName: null, profile: copy });
      await this.reloadOverview();
      await this.openProfile(copy.name);
    });
  }

  /**
   * The profile menu's delete: the open profile when it is saved under that name, else the
   * profile of that name. A never-saved open profile is no saved profile of any name, even
   * when its name is typed like one.
   */
  async deleteNamed(name: string): Promise<void> {
    if (this.state.profile !== null && this.state.snapshot.name === name) return this.deleteOpen();
    if (!(await this.savePending())) return;
    this.forget(name);
    if ((await this.run(() => this.bridge.call('delete_profile', { name }))) === undefined) return;
    return this.reloadOverview();
  }

  /** Deletes the open profile; one that was never saved is only dropped. */
  async deleteOpen(): Promise<void> {
    if (this.state.profile === null) return;
    // The edit waiting for autosave goes with the profile, and a save already on its way lands
    // first (a first save gives the profile its name), so nothing writes it back afterwards.
    this.clearAutosave();
    await this.saving;
    this.clearAutosave();
    const saved = this.state.snapshot.name;
    if (saved !== null && (await this.run(() => this.bridge.call('delete_profile', { name: saved }))) === undefined) {
      // Not deleted: edits still unsaved are saved as usual.
      if (this.state.profile !== null && this.hasUnsavedEdits()) this.edit(this.state.profile);
      return;
    }
    this.held = ++this.opened;
    this.stamp = null;
    this.set({ profile: null, snapshot: { name: null, text: '' }, page: 0, selected: null, second: false, theme: null });
    await this.reloadOverview();
    await this.selectDeck(this.state.deckId);
  }

  async showOnDeck(name: string): Promise<void> {
    const device = this.state.deckId;
    if (device === null || !(await this.savePending())) return;
    await this.bridge.call('show_on_deck', { device, name }).catch((e: unknown) => this.showToast(errorText(e)));
  }

  async importProfiles(kind: ImportKind): Promise<void> {
    if (this.state.importing || !(await this.savePending())) return;
    let file: string | null = null;
    if (kind === 'file') {
      const picked = await this.run(() => this.bridge.call('pick', { kind: 'profile' }));
      if (typeof picked !== 'string') return;
      file = picked;
    }
    this.set({ importing: true });
    const answer = (await this.run(() =>
      kind === 'streamDock'
        ? this.bridge.call('import_stream_dock')
        : this.bridge.call('import_elgato', file === null ? { device: this.state.deckId } : { device: this.state.deckId, file }),
    )) as Json | undefined;
    this.set({ importing: false });
    if (answer === undefined) return;
    const text = typeof answer === 'string' ? answer : '';
    this.set({ report: { source: kind === 'streamDock' ? 'Stream Dock' : 'Elgato Stream Deck', text } });
    await this.reloadOverview();
    if (this.state.deckId !== null) await this.selectDeck(this.state.deckId);
  }

  // --- Selection and grid changes ------------------------------------------------------------

  select(pos: number | null): void {
    // Choosing a key also closes the theme editor, which holds the same column.
    if (pos !== this.state.selected || (pos !== null && this.state.theme !== null)) {
      this.set({ selected: pos, second: false, ...(pos !== null ? { theme: null } : {}) });
    }
  }

  setPage(page: number): void {
    this.set({ page, selected: null, second: false });
  }

  setSecond(second: boolean): void {
    this.set({ second });
  }

  apply(outcome: Outcome): void {
    if (outcome.toast) this.showToast(outcome.toast);
    if (outcome.profile) this.edit(outcome.profile);
    if (outcome.select !== undefined) this.select(outcome.select);
  }

  copy(key: Key | undefined): void {
    if (key) this.set({ clipboard: JSON.parse(JSON.stringify(key)) as Key });
  }

  // --- Toast and brightness ------------------------------------------------------------------

  showToast(text: string): void {
    if (this.toastTimer !== null) this.timers.clearTimeout(this.toastTimer);
    this.toastTimer = this.timers.setTimeout(() => {
      this.toastTimer = null;
      this.set({ toast: null });
    }, TOAST_MS);
    this.set({ toast: text, toasts: this.state.toasts + 1 });
  }

  moveBrightness(level: number): void {
    this.set({ brightness: level });
    if (this.brightnessTimer !== null) this.timers.clearTimeout(this.brightnessTimer);
    this.brightnessTimer = this.timers.setTimeout(() => {
      this.brightnessTimer = null;
      if (this.state.brightness !== this.state.overview?.brightness) {
        this.bridge.call('set_brightness', { level: this.state.brightness }).catch((e: unknown) => {
          this.showToast(errorText(e));
          // The program kept its level: the slider shows it again, unless it has been moved since.
          const kept = this.state.overview?.brightness;
          if (this.brightnessTimer === null && kept !== undefined) this.set({ brightness: kept });
        });
      }
    }, BRIGHTNESS_MS);
  }

  /** The automatic-update switch; a refusal is told, and the switch shows the choice kept. */
  async setAutoUpdate(on: boolean): Promise<void> {
    await this.bridge.call('set_auto_update', { on }).catch((e: unknown) => this.showToast(errorText(e)));
  }

  // --- Key pictures --------------------------------------------------------------------------

  /** One key picture from the program, and whether it lacks a layer for now. */
  private async drawKey(args: Record<string, unknown>): Promise<{ url: string; forNow: boolean }> {
    const png = (await this.bridge.call('render_key', args)) as KeyPng;
    return { url: pngDataUrl(png), forNow: png.forNow === true };
  }

  /**
   * Draws one face outside the page (the inspector's second state) and shows each picture that
   * comes. One lacking a layer for now is asked for again with the live keys until it comes
   * complete. Gives the function that stops it.
   */
  drawFace(args: Record<string, unknown>, show: (url: string) => void): () => void {
    let stopped = false;
    let asking = false;
    const ask = () => {
      if (asking) return;
      asking = true;
      this.drawKey(args).then(
        ({ url, forNow }) => {
          asking = false;
          if (stopped) return;
          show(url);
          if (forNow) this.facesForNow.add(ask);
          else this.facesForNow.delete(ask);
          this.updatePictures();
        },
        () => {
          asking = false;
        },
      );
    };
    ask();
    return () => {
      stopped = true;
      if (this.facesForNow.delete(ask)) this.updatePictures();
    };
  }

  private updatePictures(): void {
    const { profile, page: index } = this.state;
    const deck = this.deck;
    const page = profile?.pages[index];
    const live =
      !this.state.hidden &&
      (this.facesForNow.size > 0 ||
        (!!page && (this.drawnForNow || Object.values(page.keys ?? {}).some((k) => isLive(k['action'])))));
    if (live && this.liveTimer === null) {
      this.liveTimer = this.timers.setInterval(() => {
        this.refresh++;
        for (const ask of [...this.facesForNow]) ask();
        // Pictures lacking a layer aren't cached, so only they and the live keys are drawn again.
        if (this.drawnForNow) this.pictureInputs = '';
        this.updatePictures();
      }, LIVE_REFRESH_MS);
    } else if (!live && this.liveTimer !== null) {
      this.timers.clearInterval(this.liveTimer);
      this.liveTimer = null;
    }
    if (!deck || !page || !profile) {
      if (this.pictureInputs !== '') {
        this.pictureInputs = '';
        if (Object.keys(this.state.pictures).length > 0) this.set({ pictures: {} });
      }
      return;
    }
    const pages = profile.pages.length;
    const pack = typeof profile['pack'] === 'string' ? profile['pack'] : null;
    const themeText = JSON.stringify(themeRecord(this.state.overview, profile));
    const picture = typeof page['picture'] === 'string' ? page['picture'] : null;
    const keys: [number, Key][] = picture
      ? gridPositions(deck).filter((p) => hasScreen(deck, p)).map((p) => [p, page.keys?.[String(p)] ?? {}])
      : Object.entries(page.keys ?? {}).map(([p, k]) => [Number(p), k]);
    const requests = keys.map(([pos, key]) => {
      const part = isLive(key['action']) ? String(this.refresh) : '';
      const cacheKey = `${deck.id}|${pos}|${index}/${pages}|${pack}|${themeText}|${picture}|${part}|${JSON.stringify(key)}`;
      return { pos, key, part, cacheKey };
    });
    const inputs = requests.map((r) => r.cacheKey).join('\n');
    if (inputs === this.pictureInputs) return;
    this.pictureInputs = inputs;
    const answers = requests.map(async (r): Promise<[number, string, boolean]> => {
      const hit = r.part === '' ? this.cache.get(r.cacheKey) : undefined;
      if (hit !== undefined) return [r.pos, hit, false];
      const { url, forNow } = await this.drawKey({
        device: deck.id, pos: r.pos, key: r.key, page: index, pages, pack, picture,
      });
      if (r.part === '' && !forNow) this.cache.set(r.cacheKey, url);
      return [r.pos, url, forNow];
    });
    Promise.all(answers).then(
      (set) => {
        if (inputs !== this.pictureInputs) return;
        this.drawnForNow = set.some(([, , forNow]) => forNow);
        this.set({ pictures: Object.fromEntries(set.map(([pos, url]) => [pos, url])) });
      },
      () => {},
    );
  }
}
