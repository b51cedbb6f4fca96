// Profile-wide changes: new and copied profile names, pages (add, rename, move, delete), the
// followed apps, triggers, clearing key looks and the OBS and sound page builders.

import type { Action, Json, JsonObject } from './catalogue';
import { withoutOwnLook } from './edits';
import {
  deepCopy, gridPositions, hasScreen, isScreenOnly, type Deck, type Key, type Overview, type Page, type Profile,
} from './profile';

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// --- Names ----------------------------------------------------------------------------------

/** `base` when unused, else "{base} {n}" with the smallest n from 2 that `taken` lacks (exact comparison). */
export function numberedName(base: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base} ${n}`)) return `${base} ${n}`;
}

/** A profile name no profile of the overview has, on any deck, nor any of `also`. */
export function uniqueProfileName(overview: Overview | null, base: string, also: string[] = []): string {
  return numberedName(base, [...(overview?.profiles ?? []).map((p) => p.name), ...also]);
}

// --- Pages ----------------------------------------------------------------------------------

/**
 * "+": a page named "Page {n}", n the number of pages plus 1, counting on past any number a
 * page already has, so two pages never share a name.
 */
export function addPage(profile: Profile): { profile: Profile; page: number } {
  const names = new Set(profile.pages.map((p) => p.name));
  let n = profile.pages.length + 1;
  while (names.has(`Page ${n}`)) n++;
  const next = deepCopy(profile);
  next.pages.push({ name: `Page ${n}`, keys: {} });
  return { profile: next, page: next.pages.length - 1 };
}

export function movePage(profile: Profile, from: number, to: number): Profile {
  if (from === to || !profile.pages[from] || to < 0 || to >= profile.pages.length) return profile;
  const next = deepCopy(profile);
  const [page] = next.pages.splice(from, 1);
  next.pages.splice(to, 0, page!);
  return next;
}

/** Removes a page; keys elsewhere that name it keep their `to`. */
export function deletePage(profile: Profile, index: number): { profile: Profile; page: number } {
  if (profile.pages.length <= 1 || !profile.pages[index]) return { profile, page: index };
  const next = deepCopy(profile);
  next.pages.splice(index, 1);
  return { profile: next, page: Math.max(0, index - 1) };
}

type Path = (string | number)[];

/** Visits every action of the profile (main, hold and second-state actions, triggers, multi steps). */
function eachAction(profile: Profile, visit: (action: JsonObject, path: Path) => void): void {
  const walkAction = (action: Json | undefined, path: Path): void => {
    if (!isObject(action)) return;
    visit(action, path);
    const steps = action['steps'];
    if (action['type'] === 'multi' && Array.isArray(steps)) {
      steps.forEach((s, i) => walkAction(s, [...path, 'steps', i]));
    }
  };
  const walkKey = (key: Json | undefined, path: Path): void => {
    if (!isObject(key)) return;
    walkAction(key['action'], [...path, 'action']);
    walkAction(key['holdAction'], [...path, 'holdAction']);
    walkKey(key['toggle'], [...path, 'toggle']);
  };
  profile.pages.forEach((page, p) => {
    for (const pos of Object.keys(page.keys ?? {})) walkKey(page.keys[pos], ['pages', p, 'keys', pos]);
  });
  const triggers = profile['triggers'];
  if (Array.isArray(triggers)) triggers.forEach((t, i) => isObject(t) && walkAction(t['action'], ['triggers', i, 'action']));
}

function at(root: Json, path: Path): Json | undefined {
  let node: Json | undefined = root;
  for (const step of path) {
    if (node === null || typeof node !== 'object') return undefined;
    node = (node as Record<string | number, Json>)[step];
  }
  return node;
}

/**
 * Renaming a page as its name is typed. The references to the page are those that named it
 * when editing began; each typed text is written to exactly those, so a text that happens to
 * equal another page's name on the way never takes that page's references over.
 */
export interface PageRename {
  page: number;
  oldName: string;
  refs: Path[];
}

export function beginRename(profile: Profile, page: number): PageRename | null {
  const p = profile.pages[page];
  if (!p) return null;
  const lower = p.name.toLowerCase();
  const refs: Path[] = [];
  eachAction(profile, (action, path) => {
    const t = action['type'];
    if ((t === 'page' || t === 'layer') && typeof action['to'] === 'string' && action['to'].toLowerCase() === lower) {
      refs.push(path);
    }
  });
  return { page, oldName: p.name, refs };
}

export function renamePage(profile: Profile, rename: PageRename, text: string): Profile {
  const next = deepCopy(profile);
  const page = next.pages[rename.page];
  if (!page) return profile;
  page.name = text;
  for (const path of rename.refs) {
    const action = at(next, path);
    if (isObject(action)) action['to'] = text;
  }
  return next;
}

/** Leaving the name field: an emptied name puts the name from before the editing back. */
export function commitRename(profile: Profile, rename: PageRename): Profile {
  const name = profile.pages[rename.page]?.name;
  if (name === undefined || name.trim() !== '') return profile;
  return renamePage(profile, rename, rename.oldName);
}

export function setPageFields(profile: Profile, index: number, fields: Record<string, Json | undefined>): Profile {
  const next = deepCopy(profile);
  const page = next.pages[index];
  if (!page) return profile;
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined) delete page[k];
    else page[k] = v;
  }
  return next;
}

// --- Key looks ------------------------------------------------------------------------------

function clearFace(key: Key): Key {
  const out = withoutOwnLook(key);
  if (isObject(key['toggle'])) out['toggle'] = clearFace(key['toggle']);
  return out;
}

export function clearKeyLooks(profile: Profile): Profile {
  const next = deepCopy(profile);
  for (const page of next.pages) {
    for (const pos of Object.keys(page.keys ?? {})) page.keys[pos] = clearFace(page.keys[pos]!);
  }
  return next;
}

// --- Followed apps --------------------------------------------------------------------------

export function sameProgram(a: string, b: string): boolean {
  const norm = (s: string) => s.trim().toLowerCase().replace(/\.exe$/, '');
  return norm(a) === norm(b);
}

/** The followed apps with `text` added, or null when it is blank or followed already. */
export function followApp(apps: string[], text: string): string[] | null {
  const name = text.trim();
  if (name === '' || apps.some((a) => sameProgram(a, name))) return null;
  return [...apps, name];
}

// --- Triggers -------------------------------------------------------------------------------

export const TRIGGER_KINDS: readonly (readonly [string, string])[] = [
  ['time', 'At a time of day'],
  ['shown', 'When the deck plugs in or shows this profile'],
  ['obs.recordingStarted', 'When OBS starts recording'],
  ['obs.recordingStopped', 'When OBS stops recording'],
  ['obs.streamStarted', 'When OBS goes live'],
  ['obs.streamStopped', 'When OBS stops streaming'],
  ['obs.sceneChanged', 'When OBS puts a scene on air'],
];

export function triggerChoice(when: Json | undefined): string {
  if (!isObject(when)) return '';
  if (when['on'] === 'obs') return `obs.${typeof when['event'] === 'string' ? when['event'] : ''}`;
  return typeof when['on'] === 'string' ? when['on'] : '';
}

/** The `when` for a choice; an OBS trigger keeps its connection name, and a scene once typed. */
export function whenFor(choice: string, old: Json | undefined): JsonObject {
  if (choice === 'time') return { on: 'time', at: '09:00' };
  if (choice === 'shown') return { on: 'shown' };
  const when: JsonObject = { on: 'obs', event: choice.slice(4) };
  if (isObject(old) && old['on'] === 'obs' && typeof old['obs'] === 'string') when['obs'] = old['obs'];
  if (choice === 'obs.sceneChanged' && isObject(old) && typeof old['scene'] === 'string' && old['scene'] !== '') {
    when['scene'] = old['scene'];
  }
  return when;
}

export function newTrigger(profile: Profile): JsonObject {
  return {
    when: { on: 'obs', event: 'recordingStarted' },
    action: { type: 'page', to: profile.pages[0]?.name ?? 'next' },
  };
}

export function triggersOf(profile: Profile): JsonObject[] {
  const t = profile['triggers'];
  return Array.isArray(t) ? t.filter(isObject) : [];
}

/** A copy of the profile with new triggers; an empty list is left out. */
export function withTriggers(profile: Profile, triggers: JsonObject[]): Profile {
  const next = deepCopy(profile);
  if (triggers.length === 0) delete next['triggers'];
  else next['triggers'] = triggers;
  return next;
}

// --- OBS page -------------------------------------------------------------------------------

export interface ObsRef extends JsonObject {
  name: string;
  uuid: string;
}

function obsKey(fields: JsonObject, title?: string): Key {
  const key: Key = { action: { type: 'obs', ...fields } as Action };
  if (title) key['title'] = title;
  return key;
}

/** The OBS page for the deck, built from an `obs_info` answer. */
export function obsPage(profile: Profile, deck: Deck, inputs: ObsRef[]): Page {
  const name = numberedName('OBS', profile.pages.map((p) => p.name));
  const places = gridPositions(deck).filter((p) => !isScreenOnly(deck, p));
  const screens = gridPositions(deck).filter((p) => isScreenOnly(deck, p));
  const mic = inputs.find((i) => /mic|aux/i.test(i.name)) ?? inputs[0];
  const desktop = inputs.find((i) => /desktop/i.test(i.name)) ?? inputs.find((i) => i !== mic);
  const ref = (r: ObsRef): ObsRef => ({ name: r.name, uuid: r.uuid });
  const controls: [number, Key][] = [];
  if (mic) controls.push([2, obsKey({ do: 'mute', input: ref(mic), mode: 'toggle' })]);
  if (desktop) controls.push([4, obsKey({ do: 'mute', input: ref(desktop), mode: 'toggle' })]);
  controls.push(
    [7, { title: 'Back', action: { type: 'page', to: 'previous' } }],
    [0, obsKey({ do: 'record', mode: 'toggle' })],
    [1, obsKey({ do: 'stream', mode: 'toggle' })],
    [5, obsKey({ do: 'replayBuffer', mode: 'toggle' })],
    [3, obsKey({ do: 'studioMode' })],
    [6, obsKey({ do: 'virtualCam', mode: 'toggle' })],
  );
  const k = places.length;
  const s = Math.max(k - controls.length, Math.floor(k / 2));
  const room = k - s;
  const kept = controls.filter(([rank]) => controls.filter(([r]) => r < rank).length < room).map(([, key]) => key);
  const keys: Page['keys'] = {};
  places.forEach((pos, i) => {
    if (i < s) keys[String(pos)] = obsKey({ do: 'scene', scene: { name: '', uuid: '' }, slot: i + 1 });
    else if (kept[i - s]) keys[String(pos)] = kept[i - s]!;
  });
  const metrics = ['fps', 'dropped', 'cpu', 'bitrate', 'disk'];
  screens.slice(0, metrics.length).forEach((pos, i) => {
    keys[String(pos)] = obsKey({ do: 'stats', metric: metrics[i]! });
  });
  return { name, keys };
}

// --- Sound pages ----------------------------------------------------------------------------

export const NO_SOUND_FILES = 'That folder has no MP3, WAV, FLAC or OGG files.';
export const tooFewSoundPlaces = (deck: Deck) =>
  `A sound page needs at least three keys with screens, and the ${deck.name} has fewer.`;

/** The base name of a sound page: the folder's last non-empty part, or "Sounds". */
export function soundBaseName(folder: string): string {
  const parts = folder.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? 'Sounds';
}

/**
 * The sound pages for the files, or the sentence that refuses them. With fewer than three
 * places the stop key (and the "More" key) would land on the sound keys themselves.
 */
export function soundPages(profile: Profile, deck: Deck, files: string[], base: string): Page[] | string {
  if (files.length === 0) return NO_SOUND_FILES;
  const places = gridPositions(deck).filter((p) => hasScreen(deck, p) && !isScreenOnly(deck, p));
  const k = places.length;
  if (k < 3) return tooFewSoundPlaces(deck);
  const paging = files.length > k - 1;
  const per = Math.max(1, paging ? k - 2 : k - 1);
  const count = Math.ceil(files.length / per);
  const taken = new Set(profile.pages.map((p) => p.name));
  const names: string[] = [];
  for (let n = 1; names.length < count; n++) {
    const name = n === 1 ? base : `${base} ${n}`;
    if (!taken.has(name)) names.push(name);
  }
  return names.map((name, j) => {
    const keys: Page['keys'] = {};
    files.slice(j * per, (j + 1) * per).forEach((file, i) => {
      keys[String(places[i])] = { action: { type: 'sound', file, mode: 'playStop', volume: 100 } };
    });
    if (paging) keys[String(places[k - 2])] = { title: 'More', action: { type: 'page', to: names[(j + 1) % count]! } };
    keys[String(places[k - 1])] = { action: { type: 'stopSounds' } };
    return { name, keys };
  });
}
