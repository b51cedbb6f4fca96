// Changes the grid makes to the open profile: putting an action on a slot, folders, opening a
// page, swapping and the key clipboard. Each returns a new profile (the input is never
// changed) or the sentence that refuses the change.

import { entry, fitsScreenOnly, isLive, type Action, type Json } from './catalogue';
import {
  KNOB_BASE, clipSlotsInUse, deepCopy, firstFree, gridPositions, isScreenOnly, knobPart,
  type Deck, type Key, type Page, type Profile,
} from './profile';

export interface Outcome {
  profile?: Profile;
  select?: number;
  toast?: string;
}

export const NO_BUTTON = 'That screen has no button under it. It can show a picture, a title or the page number.';
export const HOLD_ON_KNOB = 'That works on keys, which can be held, not on knobs.';
export const noHolds = (deck: Deck) => `The ${deck.name} doesn't say when a key is let go, so it can't hold keys.`;
export const NO_BUTTON_FOR_PAGE = "That screen has no button under it, so it can't open a page.";
export const PRESS_ON_SCREEN_ONLY = 'That key does something when pressed, and that screen has no button under it.';

/** A copy of the profile with one page's keys replaced. */
function withKeys(profile: Profile, pageIndex: number, change: (keys: Page['keys']) => void): Profile {
  const copy = deepCopy(profile);
  const page = copy.pages[pageIndex]!;
  page.keys = page.keys ?? {};
  change(page.keys);
  return copy;
}

function hasText(v: Json | undefined): boolean {
  return typeof v === 'string' && v !== '';
}

export function putAction(profile: Profile, pageIndex: number, deck: Deck, pos: number, id: string): Outcome {
  const e = entry(id);
  if (!e || !profile.pages[pageIndex]) return {};
  if (isScreenOnly(deck, pos) && e.flag !== 'display') return { toast: NO_BUTTON };
  if (e.flag === 'holds' && (!deck.holds || pos >= KNOB_BASE)) {
    return { toast: deck.holds ? HOLD_ON_KNOB : noHolds(deck) };
  }
  if (id === 'folder') return makeFolder(profile, pageIndex, deck, pos);
  if (id === 'volume' && pos >= KNOB_BASE) {
    const first = pos - knobPart(pos);
    const changes = ['down', 'mute', 'up'];
    return {
      profile: withKeys(profile, pageIndex, (keys) => {
        changes.forEach((change, i) => {
          keys[String(first + i)] = { action: { type: 'volume', app: '', change, step: 2 } };
        });
      }),
      select: pos,
    };
  }
  const action = e.make() as Action;
  if (id === 'clip') action['slot'] = firstFree('Clip', clipSlotsInUse(profile));
  let hold: Action | null = null;
  if (deck.holds && pos < KNOB_BASE) {
    if (id === 'counter') hold = { ...deepCopy(action), change: 'reset' };
    if (id === 'clip') hold = { ...deepCopy(action), save: true };
  }
  return {
    profile: withKeys(profile, pageIndex, (keys) => {
      const key: Key = { ...(keys[String(pos)] ?? {}) };
      key['action'] = action;
      if (!hasText(key['title'])) {
        const noTitle = (key['icon'] !== undefined && key['icon'] !== null) || isLive(action);
        if (noTitle) delete key['title'];
        else key['title'] = e.label;
      }
      if (hold) key['holdAction'] = hold;
      keys[String(pos)] = key;
    }),
    select: pos,
  };
}

export function makeFolder(profile: Profile, pageIndex: number, deck: Deck, pos: number): Outcome {
  const name = firstFree('Folder', profile.pages.map((p) => p.name));
  const next = withKeys(profile, pageIndex, (keys) => {
    keys[String(pos)] = { ...(keys[String(pos)] ?? {}), title: name, glyph: 'folder', action: { type: 'page', to: name } };
  });
  const back = gridPositions(deck).find((p) => !isScreenOnly(deck, p)) ?? 0;
  next.pages.push({ name, folder: true, keys: { [String(back)]: { title: 'Back', action: { type: 'page', to: 'back' } } } });
  return { profile: next, select: pos, toast: `Made ${name}. Its tab is at the end; the key opens it on the deck.` };
}

export function openPage(profile: Profile, pageIndex: number, deck: Deck, pos: number, target: number): Outcome {
  const page = profile.pages[target];
  if (!page || !profile.pages[pageIndex]) return {};
  if (isScreenOnly(deck, pos)) return { toast: NO_BUTTON_FOR_PAGE };
  return {
    profile: withKeys(profile, pageIndex, (keys) => {
      const key: Key = { ...(keys[String(pos)] ?? {}) };
      if (!hasText(key['title'])) key['title'] = page.name;
      if (page['folder'] === true) key['glyph'] = 'folder';
      key['action'] = { type: 'page', to: page.name };
      keys[String(pos)] = key;
    }),
    select: pos,
  };
}

export function swap(profile: Profile, pageIndex: number, deck: Deck, a: number, b: number): Outcome {
  const page = profile.pages[pageIndex];
  if (!page || a === b) return {};
  const ka = page.keys?.[String(a)];
  const kb = page.keys?.[String(b)];
  if ((isScreenOnly(deck, b) && !fitsScreenOnly(ka?.['action'])) || (isScreenOnly(deck, a) && !fitsScreenOnly(kb?.['action']))) {
    return { toast: PRESS_ON_SCREEN_ONLY };
  }
  return {
    profile: withKeys(profile, pageIndex, (keys) => {
      delete keys[String(a)];
      delete keys[String(b)];
      if (kb) keys[String(a)] = kb;
      if (ka) keys[String(b)] = ka;
    }),
    select: b,
  };
}

export function clearKey(profile: Profile, pageIndex: number, pos: number): Outcome {
  if (!profile.pages[pageIndex]?.keys?.[String(pos)]) return {};
  return { profile: withKeys(profile, pageIndex, (keys) => void delete keys[String(pos)]) };
}

export function paste(profile: Profile, pageIndex: number, deck: Deck, pos: number, clip: Key | null): Outcome {
  if (!clip || !profile.pages[pageIndex]) return {};
  if (isScreenOnly(deck, pos) && !fitsScreenOnly(clip['action'])) return { toast: PRESS_ON_SCREEN_ONLY };
  return { profile: withKeys(profile, pageIndex, (keys) => void (keys[String(pos)] = deepCopy(clip))) };
}

export const OWN_LOOK = ['color', 'textColor', 'iconColor', 'font', 'titlePos', 'titleSize', 'titleMargin'];

export function hasOwnLook(face: Key): boolean {
  return OWN_LOOK.some((f) => face[f] !== undefined && face[f] !== null);
}

export function withoutOwnLook(face: Key): Key {
  const out = { ...face };
  for (const f of OWN_LOOK) delete out[f];
  return out;
}

/** Ticking "Two states": the second state starts as a copy of the key without its own second state. */
export function withSecondState(key: Key): Key {
  const { toggle: _dropped, ...rest } = key;
  return { ...key, toggle: deepCopy(rest) };
}
