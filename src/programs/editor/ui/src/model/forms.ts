// The pure rules of the action forms: key names for chords, Voicemeeter targets, the OBS scene
// picker's places, checks and clamps of single fields, and device matching.

import type { Json, JsonObject } from './catalogue';
import { WORDING } from './wording';

// --- Chords ---------------------------------------------------------------------------------

export const MODIFIERS = ['Ctrl', 'Shift', 'Alt', 'Win'] as const;
export const MAX_CHORDS = 3;

const NAMED: Record<string, string> = {
  Enter: 'Enter', NumpadEnter: 'Enter', Escape: 'Esc', Space: 'Space', Backspace: 'Backspace', Delete: 'Delete',
  Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowLeft: 'Left',
  ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down', PrintScreen: 'PrintScreen', Pause: 'Pause',
  CapsLock: 'CapsLock', ContextMenu: 'Menu', Semicolon: ';', Equal: '=', Comma: ',', Minus: '-', Period: '.',
  Slash: '/', Backquote: '`', BracketLeft: '[', Backslash: '\\', BracketRight: ']', Quote: "'",
  NumpadAdd: '0x6B', NumpadSubtract: '0x6D', NumpadMultiply: '0x6A', NumpadDivide: '0x6F', NumpadDecimal: '0x6E',
};

/** The name of a physical key (a KeyboardEvent `code`), or null for keys without one. */
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `0x${(0x60 + Number(m[1])).toString(16).toUpperCase()}`;
  return NAMED[code] ?? null;
}

export interface Held {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
}

/** The chord after a key press in the key box, or null when the press changes nothing. */
export function captureChord(chord: string[], code: string, held: Held): string[] | null {
  const name = keyName(code);
  if (name === null) return null;
  const flags = [held.ctrl, held.shift, held.alt, held.meta];
  const mods = flags.some(Boolean)
    ? MODIFIERS.filter((_, i) => flags[i])
    : MODIFIERS.filter((m) => chord.includes(m));
  return [...mods, name];
}

export function chordKey(chord: string[]): string {
  return chord.find((n) => !(MODIFIERS as readonly string[]).includes(n)) ?? '';
}

/** A modifier button: on or off, keeping the key. */
export function toggleModifier(chord: string[], mod: string): string[] {
  const on = new Set(chord.filter((n) => (MODIFIERS as readonly string[]).includes(n)));
  if (on.has(mod)) on.delete(mod);
  else on.add(mod);
  const key = chordKey(chord);
  return [...MODIFIERS.filter((m) => on.has(m)), ...(key ? [key] : [])];
}

export function chordsOf(action: JsonObject): string[][] {
  const c = action['chords'];
  const list = Array.isArray(c)
    ? c.filter(Array.isArray).map((ch) => (ch as Json[]).filter((n): n is string => typeof n === 'string'))
    : [];
  return list.length > 0 ? list : [[]];
}

// --- Voicemeeter ----------------------------------------------------------------------------

const STRIP_SENDS = ['A1', 'A2', 'A3', 'A4', 'A5', 'B1', 'B2', 'B3'];

export const VM_TARGETS: { value: string; label: string; group: string }[] = [
  ...Array.from({ length: 8 }, (_, i) => ({ value: `Strip[${i}]`, label: `Strip ${i + 1}`, group: 'Inputs' })),
  ...Array.from({ length: 8 }, (_, i) => ({ value: `Bus[${i}]`, label: `Bus ${i + 1}`, group: 'Outputs' })),
];

export function vmControls(target: string): [string, string][] {
  const base: [string, string][] = [['Mute', 'Mutes or unmutes'], ['Gain', 'Turns the fader up or down']];
  if (!target.startsWith('Strip')) return base;
  return [...base, ...STRIP_SENDS.map((c): [string, string] => [c, `Sends it to ${c}, or stops`])];
}

export function changeVmTarget(action: JsonObject, target: string): JsonObject {
  const control = action['control'];
  const keep = target.startsWith('Strip') || control === 'Mute' || control === 'Gain';
  return { ...action, target, control: keep ? (control ?? 'Mute') : 'Mute' };
}

// --- Fields ---------------------------------------------------------------------------------

export const BAD_ADDRESS = 'Start with https:// and use no spaces or commas.';
/** The address a new Website key starts with. */
export const NEW_ADDRESS = 'https://';

export function addressOk(url: string): boolean {
  return /^https?:\/\/[^\s,]+$/.test(url.trim());
}

/** Whether the address field shows BAD_ADDRESS: not for a new key's "https://", before anything is typed. */
export function addressWarned(url: string): boolean {
  return url.trim() !== NEW_ADDRESS && !addressOk(url);
}

/** "Step (percent)": the lower bound 1 first, then at most 100. */
export function volumeStep(value: number): number {
  return Math.min(100, Math.max(1, value));
}

export const sizeGb = (bytes: number) => `${Math.round(bytes / 2 ** 30)} GB`;

export interface Drive {
  letter: string;
  name: string;
  free: number;
  total: number;
}

/**
 * The drive picker: the drive shown (the key's, else the system's default drive) and its
 * options, the shown drive first as "(not plugged in)" when `drives` doesn't list it.
 */
export function driveChoices(drive: string, drives: Drive[]): { shown: string; options: { value: string; label: string }[] } {
  const shown = drive || WORDING.defaultDrive;
  return {
    shown,
    options: [
      ...(drives.some((d) => d.letter === shown) ? [] : [{ value: shown, label: `${shown} (not plugged in)` }]),
      ...drives.map((d) => ({
        value: d.letter,
        label: `${d.letter} ${d.name || 'Local disk'}, ${sizeGb(d.free)} free of ${sizeGb(d.total)}`,
      })),
    ],
  };
}

// --- Audio devices --------------------------------------------------------------------------

export interface Device {
  id: string;
  name: string;
}

/** The listed device a set one stands for: the one with its id, else one with its (non-empty) name. */
export function matchingDevice(set: Device, listed: Device[]): Device | undefined {
  return listed.find((l) => l.id === set.id) ?? (set.name !== '' ? listed.find((l) => l.name === set.name) : undefined);
}

export function deviceMatches(set: Device, listed: Device): boolean {
  return set.id === listed.id || (set.name !== '' && set.name === listed.name);
}

export function devicesOf(action: JsonObject): Device[] {
  const d = action['devices'];
  if (!Array.isArray(d)) return [];
  return d.flatMap((x) =>
    x && typeof x === 'object' && !Array.isArray(x)
      ? [{ id: typeof x['id'] === 'string' ? x['id'] : '', name: typeof x['name'] === 'string' ? x['name'] : '' }]
      : [],
  );
}

export function isTicked(devices: Device[], device: Device): boolean {
  return devices.some((d) => d.id === device.id || (device.name !== '' && d.name === device.name));
}

/** Unticking removes every entry with the device's id and every entry with its name. */
export function untick(devices: Device[], device: Device): Device[] {
  return devices.filter((d) => d.id !== device.id && !(device.name !== '' && d.name === device.name));
}

/** The checklist's rows: the listed devices, then the set ones that match none ("not plugged in"). */
export function checklistRows(listed: Device[], set: Device[]): { device: Device; missing: boolean }[] {
  return [
    ...listed.map((device) => ({ device, missing: false })),
    ...set.filter((s) => !listed.some((l) => deviceMatches(s, l))).map((device) => ({ device, missing: true })),
  ];
}

export function checklistNote(ticked: number): string {
  if (ticked === 0) return 'None ticked: each press moves to the next plugged-in device.';
  if (ticked === 1) return 'A green bar shows while this device is the one in use.';
  return 'Each press moves to the next ticked device.';
}

// --- OBS scene picker -----------------------------------------------------------------------

export interface SceneOption {
  value: string;
  label: string;
  group?: string;
}

export function scenePickerOptions(
  scenes: { name: string; uuid: string }[],
  scene: { name: string; uuid: string },
  slot: number | null,
): SceneOption[] {
  const out: SceneOption[] = [];
  if (slot === null && scene.uuid !== '' && !scenes.some((s) => s.uuid === scene.uuid)) {
    out.push({ value: scene.uuid, label: `${scene.name} (not in OBS now)` });
  }
  for (const s of scenes) out.push({ value: s.uuid, label: s.name, group: 'This scene' });
  const places = Math.max(8, scenes.length + 2, slot ?? 0);
  for (let n = 1; n <= places; n++) {
    const now = scenes[n - 1];
    out.push({
      value: `#${n}`,
      label: now ? `Place ${n}, now ${now.name}` : `Place ${n}`,
      group: 'Whichever scene is at this place in OBS',
    });
  }
  return out;
}

/** Applies a choice of the scene picker to an OBS "scene" action. */
export function chooseScene(action: JsonObject, value: string, scenes: { name: string; uuid: string }[]): JsonObject {
  const next = { ...action };
  if (value.startsWith('#')) {
    next['scene'] = { name: '', uuid: '' };
    next['slot'] = Number(value.slice(1));
  } else {
    const s = scenes.find((x) => x.uuid === value);
    next['scene'] = s ? { name: s.name, uuid: s.uuid } : { name: '', uuid: '' };
    delete next['slot'];
  }
  return next;
}

/** The value a name picker offers for a control character: "Add OBS on another PC…". */
export const ADD_OBS = '\u0001add';
