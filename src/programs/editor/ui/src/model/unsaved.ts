// Edits the program didn't take: the mark a refused save leaves on the page while its edits
// are the page's alone, what the user can do about it, and what a late edit that was refused
// held, so that the user can make it again.

import type { Json, JsonObject } from './catalogue';
import { KNOB_BASE, knobPartName, type Profile } from './profile';
import { sameJson } from './rebase';

/** A save of the open profile the program refused; the page holds its edits until one is saved. */
export interface Refused {
  /** The profile: its name as saved, or, never saved, as typed. */
  name: string;
  /** The program's sentence. */
  error: string;
}

/** Names this long are cut short in the page's sentences. */
const NAME_SHOWN = 60;

export function shownName(name: string): string {
  const chars = [...name];
  return chars.length <= NAME_SHOWN ? name : `${chars.slice(0, NAME_SHOWN - 1).join('')}…`;
}

const TOO_LARGE = ' is too large to save';
/** The editor window's own answer to a call longer than any the program takes. */
const TOO_LARGE_TO_SEND = "That's too large to send to Corvanel";
const TAKEN = "There's already a profile called ";
/** The program's answer to a save whose change the settings file can't hold; it goes on to say why. */
const SETTINGS_TOO_LARGE = 'The settings are too large to save';
const NO_NAME = 'Give the profile a name';

function tooLarge(error: string): boolean {
  return error.endsWith(TOO_LARGE) || error === TOO_LARGE_TO_SEND;
}

/** Whether trying the same save again may do: the refusal wasn't about the profile itself. */
export function mayTryAgain(error: string): boolean {
  return !tooLarge(error) && !error.startsWith(TAKEN) && !error.startsWith(SETTINGS_TOO_LARGE) && error !== NO_NAME;
}

/** Why a refused save wasn't made and what the user can do about it; `todo` none when the sentence of the program is all there is. */
function cause(r: Refused): { why: string; todo: string | null } {
  if (tooLarge(r.error)) return { why: "it's too large to save", todo: 'remove pictures or text, or split it into profiles' };
  if (r.error.startsWith(TAKEN)) {
    return { why: `there's already a profile called ${shownName(r.error.slice(TAKEN.length))}`, todo: 'give it another name' };
  }
  if (r.error === NO_NAME) return { why: 'it has no name', todo: 'give it one' };
  if (r.error.startsWith(SETTINGS_TOO_LARGE)) return { why: r.error.replace(/^The /, 'the '), todo: null };
  return { why: r.error, todo: null };
}

const profileNamed = (r: Refused) => (r.name === '' ? 'this profile' : shownName(r.name));

/** The mark's one sentence: which profile holds changes that aren't saved, why, and what to do. */
export function unsavedSentence(r: Refused): string {
  const lead = `The changes to ${profileNamed(r)} aren't saved`;
  const { why, todo } = cause(r);
  return todo === null ? `${lead}: ${why}.` : `${lead}, because ${why}: ${todo}.`;
}

/**
 * What an action that needs a save says while the save is refused: that it can't be done
 * until the changes are saved, why they aren't, and what to do.
 */
export function waitsForSave(r: Refused): string {
  const lead = `That can't be done until the changes to ${profileNamed(r)} are saved`;
  const { why, todo } = cause(r);
  return todo === null ? `${lead}, and saving them failed: ${why}.` : `${lead}, and ${why}: ${todo}.`;
}

// --- A late edit that was refused --------------------------------------------------------------

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Members that hold what the user types, as opposed to choices picked from a list. */
const TYPED = new Set(['title', 'text', 'url', 'scene', 'name', 'path', 'args', 'command', 'label', 'file', 'to']);

/**
 * The first typed text that `after` holds in place of what `before` held there, looking deep;
 * `field` is the member the values are found under.
 */
function changedText(before: Json | undefined, after: Json | undefined, field = ''): string | null {
  if (sameJson(before, after)) return null;
  if (typeof after === 'string') return TYPED.has(field) ? after : null;
  if (isObject(after)) {
    const was = isObject(before) ? before : {};
    // A key's title first: it is what the user sees on the key.
    const names = Object.keys(after).sort((a, b) => Number(b === 'title') - Number(a === 'title'));
    for (const k of names) {
      const text = changedText(was[k], after[k], k);
      if (text !== null) return text;
    }
  }
  if (Array.isArray(after)) {
    const was = Array.isArray(before) ? before : [];
    for (let i = 0; i < after.length; i++) {
      const text = changedText(was[i], after[i], field);
      if (text !== null) return text;
    }
  }
  return null;
}

function keyName(pos: number): string {
  if (pos >= KNOB_BASE) return `knob ${Math.floor((pos - KNOB_BASE) / 3) + 1} (${knobPartName(pos).toLowerCase()})`;
  return `key ${pos + 1}`;
}

const quoted = (text: string) => `“${shownName(text)}”`;

/** A page as a sentence names it: "page 2" for one named so, else by its name. */
function pageWords(index: number, name: string): string {
  return name.trim().toLowerCase() === `page ${index + 1}` ? `page ${index + 1}` : `page ${shownName(name)}`;
}

/** One place where a profile changed: as a sentence says it, and the whole text typed there, if any. */
interface Place {
  said: string;
  typed: string | null;
}

function places(before: Profile, after: Profile): Place[] {
  const found: Place[] = [];
  const typed = (text: string, said: string) => found.push({ said, typed: text });
  const changed = (said: string) => found.push({ said, typed: null });
  if (before.name !== after.name) typed(after.name, `${quoted(after.name)} as the profile's name`);
  after.pages.forEach((page, i) => {
    const was = before.pages[i];
    const words = pageWords(i, page.name);
    if (was === undefined) {
      changed(`the new ${words}`);
      return;
    }
    if (was.name !== page.name) typed(page.name, `${quoted(page.name)} as the name of page ${i + 1}`);
    const keys = page.keys ?? {};
    const wasKeys = was.keys ?? {};
    const positions = [...new Set([...Object.keys(wasKeys), ...Object.keys(keys)])].sort((a, b) => Number(a) - Number(b));
    for (const p of positions) {
      const key = keys[p];
      const wasKey = wasKeys[p];
      if (sameJson(wasKey, key)) continue;
      const where = `${keyName(Number(p))} on ${words}`;
      const titled = key !== undefined && typeof key['title'] === 'string' && key['title'] !== (wasKey?.['title'] ?? '');
      const text = titled ? (key['title'] as string) : changedText(wasKey, key);
      if (titled) typed(text!, `${quoted(text!)} as the title of ${where}`);
      else if (text !== null && text !== '') typed(text, `${quoted(text)} in ${where}`);
      else changed(`a change to ${where}`);
    }
    for (const field of ['folder', 'picture']) {
      if (!sameJson(was[field], page[field])) changed(`a change to the ${words}`);
    }
  });
  if (before.pages.length > after.pages.length) changed('a page taken out');
  for (const [field, what] of [['triggers', 'the triggers'], ['apps', 'the apps it comes up with'], ['pack', 'the theme']] as const) {
    if (sameJson(before[field], after[field])) continue;
    const text = changedText(before[field], after[field]);
    if (text !== null && text !== '') typed(text, `${quoted(text)} in ${what}`);
    else changed(`a change to ${what}`);
  }
  return found;
}

/** Where `after` differs from `before`, each place with the text typed there where there is one. */
export function changedPlaces(before: Profile, after: Profile): string[] {
  return [...new Set(places(before, after).map((p) => p.said))];
}

/** The texts typed where `after` differs from `before`, whole, one a line: what the user may copy to type again. */
export function typedTexts(before: Profile, after: Profile): string {
  const texts = places(before, after).map((p) => p.typed).filter((t): t is string => t !== null && t !== '');
  return [...new Set(texts)].join('\n');
}

/** A late edit the program didn't save, in one sentence: the profile, why, and what it held. */
export function lostSentence(name: string, why: string, before: Profile, after: Profile): string {
  const places = changedPlaces(before, after);
  const shown = places.slice(0, 3).join('; ') + (places.length > 3 ? '; and more' : '');
  const what = shown === '' ? '' : `: ${shown}`;
  return `Your last change to ${shownName(name)} wasn't saved (${why})${what}.`;
}
