// Profiles as the page holds them (the whole JSON object it sends back), deck positions and
// the canonical text the core writes for a profile.

import type { Json, JsonObject } from './catalogue';

export type Key = JsonObject;
export interface Page extends JsonObject {
  name: string;
  keys: { [pos: string]: Key };
}
export interface Profile extends JsonObject {
  name: string;
  device: string;
  pages: Page[];
}

export interface Deck {
  id: string;
  name: string;
  rows: number;
  cols: number;
  displayOnly: number[];
  buttons: number[];
  knobs: number;
  holds: boolean;
  sizes: number[];
  connected: boolean;
}

export interface Theme {
  name: string;
  background: string;
  icon: string;
  text: string;
  font?: string;
  titlePos?: string;
  titleSize?: number;
  titleMargin?: number;
  iconSize?: number;
  builtIn: boolean;
}

export interface Overview {
  devices: Deck[];
  profiles: { name: string; device: string; pages: number }[];
  showing: Record<string, string>;
  brightness: number;
  streamDock: string | null;
  canImport: boolean;
  canImportElgato: boolean;
  errors: string[];
  version: string;
  updateReady: string | null;
  updateNote: string | null;
  autoUpdate: boolean;
  packs: string[];
  themes: Theme[];
  autoTheme: string;
}

export const KNOB_BASE = 100;
const KNOB_PARTS = ['Turn left', 'Press', 'Turn right'] as const;

export function knobPart(pos: number): 0 | 1 | 2 {
  return ((pos - KNOB_BASE) % 3) as 0 | 1 | 2;
}

export function knobPartName(pos: number): string {
  return KNOB_PARTS[knobPart(pos)];
}

export function isScreenOnly(deck: Deck, pos: number): boolean {
  return deck.displayOnly.includes(pos);
}

export function isPlainButton(deck: Deck, pos: number): boolean {
  return deck.buttons.includes(pos);
}

export function hasScreen(deck: Deck, pos: number): boolean {
  return pos < KNOB_BASE && !isPlainButton(deck, pos);
}

export function slotName(deck: Deck, pos: number): string {
  if (pos >= KNOB_BASE) {
    const k = Math.floor((pos - KNOB_BASE) / 3) + 1;
    return `Knob ${k}: ${knobPartName(pos).toLowerCase()}`;
  }
  const kind = isPlainButton(deck, pos) ? 'Button' : 'Key';
  const row = Math.floor(pos / deck.cols) + 1;
  const col = (pos % deck.cols) + 1;
  return `${kind} ${pos + 1} · row ${row}, column ${col}`;
}

/** The line under the grid; the sentence on screens without buttons only for a deck that has them. */
export function gridHint(deck: Deck): string {
  const keys = "Click a key to edit it, drag an action or a page's tab onto a key, or drag one key onto another to swap them.";
  return deck.displayOnly.length > 0
    ? `${keys} The right-hand screens have no buttons, so they take pictures, titles and the page number.`
    : keys;
}

export function gridPositions(deck: Deck): number[] {
  return Array.from({ length: deck.rows * deck.cols }, (_, i) => i);
}

/** The theme a profile follows: its `pack`, "Dark" when absent, "Auto" standing for the overview's choice. */
export function themeName(profile: Profile | null): string {
  const pack = profile?.['pack'];
  return typeof pack === 'string' ? pack : 'Dark';
}

export function themeRecord(overview: Overview | null, profile: Profile | null): Theme | null {
  if (!overview) return null;
  let name = themeName(profile);
  if (name.toLowerCase() === 'auto') name = overview.autoTheme;
  const lower = name.toLowerCase();
  return overview.themes.find((t) => t.name.toLowerCase() === lower) ?? null;
}

export function deepCopy<T extends Json>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

// --- Canonical form -------------------------------------------------------------------------

const KEY_ORDER = [
  'title', 'titlePos', 'titleSize', 'titleMargin', 'font', 'textColor', 'glyph', 'iconColor', 'color',
  'icon', 'pictureScale', 'action', 'holdAction', 'toggle',
];

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function canonicalAction(action: JsonObject): JsonObject {
  const out: JsonObject = { type: action['type'] ?? null };
  for (const [k, v] of Object.entries(action)) if (k !== 'type') out[k] = v;
  return out;
}

export function canonicalKey(key: Key): JsonObject {
  const out: JsonObject = {};
  for (const name of KEY_ORDER) {
    const v = key[name];
    if (v === undefined || v === null) continue;
    if (name === 'title' && v === '') continue;
    if ((name === 'action' || name === 'holdAction') && isObject(v)) out[name] = canonicalAction(v);
    else if (name === 'toggle' && isObject(v)) out[name] = canonicalKey(v);
    else out[name] = v;
  }
  return out;
}

function canonicalPage(page: Page): JsonObject {
  const out: JsonObject = { name: page.name };
  if (page['folder'] === true) out['folder'] = true;
  if (page['picture'] !== undefined && page['picture'] !== null) out['picture'] = page['picture'];
  const keys: JsonObject = {};
  const positions = Object.keys(page.keys ?? {}).sort((a, b) => Number(a) - Number(b));
  for (const p of positions) keys[p] = canonicalKey(page.keys[p]!);
  out['keys'] = keys;
  return out;
}

/**
 * The profile as the core writes it back: name trimmed, members in the file's order, unset
 * members and empty lists left out, keys in ascending position order. Two profiles with the
 * same canonical text are the same profile to the core.
 */
export function canonicalText(profile: Profile): string {
  const out: JsonObject = { name: profile.name.trim(), device: profile.device };
  const pack = profile['pack'];
  if (pack !== undefined && pack !== null) out['pack'] = pack;
  for (const list of ['apps', 'triggers']) {
    const v = profile[list];
    if (Array.isArray(v) && v.length > 0) out[list] = v;
  }
  out['pages'] = (profile.pages ?? []).map(canonicalPage);
  return JSON.stringify(out);
}

// --- Unique names ---------------------------------------------------------------------------

/** "{base} {n}" with the smallest n from 1 that `taken` does not hold. */
export function firstFree(base: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  for (let n = 1; ; n++) {
    const name = `${base} ${n}`;
    if (!used.has(name)) return name;
  }
}

export function clipSlotsInUse(profile: Profile): string[] {
  const slots: string[] = [];
  for (const page of profile.pages) {
    for (const key of Object.values(page.keys ?? {})) {
      const a = key['action'];
      if (isObject(a) && a['type'] === 'clip' && typeof a['slot'] === 'string') slots.push(a['slot']);
    }
  }
  return slots;
}
