// The actions the page offers: one entry per kind of key action, in the order the library
// lists them, with the action a new key of that kind gets.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: Json };
export type Action = JsonObject & { type: string };

export type Group = 'System' | 'Media and audio' | 'OBS' | 'Pages' | 'Live' | 'Make your own';
export type Flag = 'holds' | 'display' | null;

export interface Entry {
  id: string;
  label: string;
  group: Group;
  flag: Flag;
  /** The action a new key of this kind gets; null for "folder", which builds a page instead. */
  make: () => Action | null;
}

export const GROUPS: readonly Group[] = ['System', 'Media and audio', 'OBS', 'Pages', 'Live', 'Make your own'];

export const GROUP_COLOURS: Record<Group, string> = {
  System: 'var(--g-system)',
  'Media and audio': 'var(--g-media)',
  OBS: 'var(--g-obs)',
  Pages: 'var(--g-pages)',
  Live: 'var(--g-live)',
  'Make your own': 'var(--g-own)',
};

const ref = (): JsonObject => ({ name: '', uuid: '' });

type Row = [id: string, label: string, group: Group, fields: (() => JsonObject) | null, flag?: Flag];

const ROWS: Row[] = [
  ['app', 'Open app', 'System', () => ({ path: '', args: '', focus: true })],
  ['text', 'Type text', 'System', () => ({ text: '' })],
  ['website', 'Website', 'System', () => ({ url: 'https://' })],
  ['open', 'Open file or folder', 'System', () => ({ path: '' })],
  ['hotkey', 'Hotkey', 'System', () => ({ chords: [[]] })],
  ['window', 'Window', 'System', () => ({ do: 'snapLeft' })],
  ['kill', 'Close or restart app', 'System', () => ({ program: '', restart: true })],
  ['clip', 'Clipboard slot', 'System', () => ({ slot: 'Clip 1' })],
  ['click', 'Mouse click', 'System', () => ({ x: 0, y: 0, button: 'left' })],
  ['scroll', 'Mouse wheel', 'System', () => ({ amount: -3 })],
  ['media', 'Media key', 'Media and audio', () => ({ key: 'playPause' })],
  ['audioOutput', 'Audio output', 'Media and audio', () => ({ devices: [] })],
  ['audioInput', 'Microphone', 'Media and audio', () => ({ devices: [] })],
  ['micMute', 'Mic mute', 'Media and audio', () => ({})],
  ['pushToTalk', 'Push to talk', 'Media and audio', () => ({}), 'holds'],
  ['nowPlaying', 'Now playing', 'Media and audio', () => ({}), 'display'],
  ['volume', 'App volume', 'Media and audio', () => ({ app: '', change: 'mute', step: 5 })],
  ['sound', 'Play sound', 'Media and audio', () => ({ file: '', mode: 'playStop', volume: 100 })],
  ['stopSounds', 'Stop all sounds', 'Media and audio', () => ({})],
  ['voicemeeter', 'Voicemeeter', 'Media and audio', () => ({ target: 'Strip[0]', control: 'Mute', step: 3 })],
  ['clock', 'Clock', 'Live', () => ({ label: '', twelveHour: false }), 'display'],
  ['stat', 'System stat', 'Live', () => ({ metric: 'cpu', graph: true }), 'display'],
  ['counter', 'Counter', 'Live', () => ({ name: 'Count', change: 'add', step: 1 })],
  ['claudeStatus', 'Claude status', 'Live', () => ({}), 'display'],
  ['claudeUsage', 'Claude usage', 'Live', () => ({ window: 'fiveHour' }), 'display'],
  ['obs.scene', 'OBS scene', 'OBS', () => ({ scene: ref() })],
  ['obs.record', 'OBS record', 'OBS', () => ({ mode: 'toggle' })],
  ['obs.stream', 'OBS stream', 'OBS', () => ({ mode: 'toggle' })],
  ['obs.mute', 'OBS audio mute', 'OBS', () => ({ input: ref(), mode: 'toggle' })],
  ['obs.source', 'Show or hide source', 'OBS', () => ({ scene: ref(), item: 0, name: '', mode: 'toggle' })],
  ['obs.studioMode', 'Studio mode', 'OBS', () => ({})],
  ['obs.transition', 'Preview to air', 'OBS', () => ({})],
  ['obs.pauseRecord', 'Pause recording', 'OBS', () => ({})],
  ['obs.replayBuffer', 'Replay buffer', 'OBS', () => ({ mode: 'toggle' })],
  ['obs.saveReplay', 'Save replay', 'OBS', () => ({})],
  ['obs.virtualCam', 'Virtual camera', 'OBS', () => ({ mode: 'toggle' })],
  ['obs.stats', 'OBS stats', 'OBS', () => ({ metric: 'fps' }), 'display'],
  ['obs.filter', 'Filter on or off', 'OBS', () => ({ source: '', filter: '', mode: 'toggle' })],
  ['obs.media', 'Media source', 'OBS', () => ({ input: ref(), control: 'playPause' })],
  ['obs.screenshot', 'Screenshot', 'OBS', () => ({ source: '', folder: '' })],
  ['obs.hotkey', 'OBS hotkey', 'OBS', () => ({ name: '' })],
  ['obs.vendor', 'OBS plugin request', 'OBS', () => ({ vendor: '', request: '', data: '' })],
  ['page', 'Go to page', 'Pages', () => ({ to: 'next' })],
  ['folder', 'Folder', 'Pages', null],
  ['layer', 'Hold for page', 'Pages', () => ({ to: '' }), 'holds'],
  ['pageIndicator', 'Page number', 'Pages', () => ({}), 'display'],
  ['profile', 'Switch profile', 'Pages', () => ({ name: '' })],
  ['brightness', 'Deck brightness', 'System', () => ({})],
  ['run', 'Run program', 'Make your own', () => ({ command: '', args: [], cwd: null, hidden: false })],
  ['multi', 'Multi-action', 'Make your own', () => ({ steps: [] })],
  ['script', 'Script key', 'Make your own', () => ({ command: '', args: [], every: 10, timeout: 5 }), 'display'],
];

function makeAction(id: string, fields: () => JsonObject): () => Action {
  if (id.startsWith('obs.')) return () => ({ type: 'obs', do: id.slice(4), ...fields() });
  return () => ({ type: id, ...fields() });
}

export const CATALOGUE: readonly Entry[] = ROWS.map(([id, label, group, fields, flag]) => ({
  id,
  label,
  group,
  flag: flag ?? null,
  make: fields ? makeAction(id, fields) : () => null,
}));

const BY_ID = new Map(CATALOGUE.map((e) => [e.id, e]));

export function entry(id: string): Entry | undefined {
  return BY_ID.get(id);
}

/** The catalogue id of an action object: "obs.{do}" for OBS actions, else its type. */
export function uiId(action: Json | undefined): string | null {
  if (!action || typeof action !== 'object' || Array.isArray(action)) return null;
  const type = action['type'];
  if (typeof type !== 'string') return null;
  if (type === 'obs') return `obs.${typeof action['do'] === 'string' ? action['do'] : ''}`;
  return type;
}

export function labelOf(action: Json | undefined): string | null {
  const id = uiId(action);
  return id === null ? null : (BY_ID.get(id)?.label ?? null);
}

/** Entries usable as hold actions, trigger actions and multi-action steps. */
export const STEP_ACTIONS: readonly Entry[] = CATALOGUE.filter((e) => e.flag === null && e.id !== 'folder');

export const DECK_ONLY = new Set([
  'page', 'layer', 'pageIndicator', 'brightness', 'profile', 'clock', 'stat', 'script', 'unsupported',
  'obs.stats', 'claudeStatus', 'claudeUsage',
]);

export const LIVE_TYPES = new Set([
  'clock', 'stat', 'audioOutput', 'audioInput', 'micMute', 'pushToTalk', 'script', 'obs', 'nowPlaying',
  'volume', 'sound', 'counter', 'voicemeeter', 'clip', 'claudeStatus', 'claudeUsage',
]);

export const VALUE_TYPES = new Set([
  'pageIndicator', 'clock', 'stat', 'script', 'obs', 'nowPlaying', 'volume', 'counter', 'voicemeeter',
  'claudeStatus', 'claudeUsage',
]);

export function actionType(action: Json | undefined): string | null {
  if (!action || typeof action !== 'object' || Array.isArray(action)) return null;
  return typeof action['type'] === 'string' ? action['type'] : null;
}

export function isLive(action: Json | undefined): boolean {
  const t = actionType(action);
  return t !== null && LIVE_TYPES.has(t);
}

export function isDeckOnly(action: Json | undefined): boolean {
  const id = uiId(action);
  return id !== null && DECK_ONLY.has(id);
}

/** Whether an action may sit on a screen that has no button under it. */
export function fitsScreenOnly(action: Json | undefined): boolean {
  if (action === null || action === undefined) return true;
  if (actionType(action) === 'unsupported') return true;
  const id = uiId(action);
  return id !== null && BY_ID.get(id)?.flag === 'display';
}

/** Entries in picker order: groups in group order, catalogue order inside each. */
export function byGroup(entries: readonly Entry[]): Entry[] {
  return GROUPS.flatMap((g) => entries.filter((e) => e.group === g));
}

export function matchesSearch(group: string, label: string, text: string): boolean {
  const needle = text.trim().toLowerCase();
  return `${group} ${label}`.toLowerCase().includes(needle);
}
