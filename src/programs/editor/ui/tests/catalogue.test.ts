import { describe, expect, it } from 'vitest';
import {
  type Json, CATALOGUE, DECK_ONLY, GROUPS, STEP_ACTIONS, byGroup, fitsScreenOnly, matchesSearch, uiId,
} from '../src/model/catalogue';

// The catalogue as the page must offer it: id, label, group, default action, flag.
const TABLE: [string, string, string, object | null, string | null][] = [
  ['app', 'Open app', 'System', { type: 'app', path: '', args: '', focus: true }, null],
  ['text', 'Type text', 'System', { type: 'text', text: '' }, null],
  ['website', 'Website', 'System', { type: 'website', url: 'https://' }, null],
  ['open', 'Open file or folder', 'System', { type: 'open', path: '' }, null],
  ['hotkey', 'Hotkey', 'System', { type: 'hotkey', chords: [[]] }, null],
  ['window', 'Window', 'System', { type: 'window', do: 'snapLeft' }, null],
  ['kill', 'Close or restart app', 'System', { type: 'kill', program: '', restart: true }, null],
  ['clip', 'Clipboard slot', 'System', { type: 'clip', slot: 'Clip 1' }, null],
  ['click', 'Mouse click', 'System', { type: 'click', x: 0, y: 0, button: 'left' }, null],
  ['scroll', 'Mouse wheel', 'System', { type: 'scroll', amount: -3 }, null],
  ['media', 'Media key', 'Media and audio', { type: 'media', key: 'playPause' }, null],
  ['audioOutput', 'Audio output', 'Media and audio', { type: 'audioOutput', devices: [] }, null],
  ['audioInput', 'Microphone', 'Media and audio', { type: 'audioInput', devices: [] }, null],
  ['micMute', 'Mic mute', 'Media and audio', { type: 'micMute' }, null],
  ['pushToTalk', 'Push to talk', 'Media and audio', { type: 'pushToTalk' }, 'holds'],
  ['nowPlaying', 'Now playing', 'Media and audio', { type: 'nowPlaying' }, 'display'],
  ['volume', 'App volume', 'Media and audio', { type: 'volume', app: '', change: 'mute', step: 5 }, null],
  ['sound', 'Play sound', 'Media and audio', { type: 'sound', file: '', mode: 'playStop', volume: 100 }, null],
  ['stopSounds', 'Stop all sounds', 'Media and audio', { type: 'stopSounds' }, null],
  ['voicemeeter', 'Voicemeeter', 'Media and audio', { type: 'voicemeeter', target: 'Strip[0]', control: 'Mute', step: 3 }, null],
  ['clock', 'Clock', 'Live', { type: 'clock', label: '', twelveHour: false }, 'display'],
  ['stat', 'System stat', 'Live', { type: 'stat', metric: 'cpu', graph: true }, 'display'],
  ['counter', 'Counter', 'Live', { type: 'counter', name: 'Count', change: 'add', step: 1 }, null],
  ['claudeStatus', 'Claude status', 'Live', { type: 'claudeStatus' }, 'display'],
  ['claudeUsage', 'Claude usage', 'Live', { type: 'claudeUsage', window: 'fiveHour' }, 'display'],
  ['obs.scene', 'OBS scene', 'OBS', { type: 'obs', do: 'scene', scene: { name: '', uuid: '' } }, null],
  ['obs.record', 'OBS record', 'OBS', { type: 'obs', do: 'record', mode: 'toggle' }, null],
  ['obs.stream', 'OBS stream', 'OBS', { type: 'obs', do: 'stream', mode: 'toggle' }, null],
  ['obs.mute', 'OBS audio mute', 'OBS', { type: 'obs', do: 'mute', input: { name: '', uuid: '' }, mode: 'toggle' }, null],
  ['obs.source', 'Show or hide source', 'OBS',
    { type: 'obs', do: 'source', scene: { name: '', uuid: '' }, item: 0, name: '', mode: 'toggle' }, null],
  ['obs.studioMode', 'Studio mode', 'OBS', { type: 'obs', do: 'studioMode' }, null],
  ['obs.transition', 'Preview to air', 'OBS', { type: 'obs', do: 'transition' }, null],
  ['obs.pauseRecord', 'Pause recording', 'OBS', { type: 'obs', do: 'pauseRecord' }, null],
  ['obs.replayBuffer', 'Replay buffer', 'OBS', { type: 'obs', do: 'replayBuffer', mode: 'toggle' }, null],
  ['obs.saveReplay', 'Save replay', 'OBS', { type: 'obs', do: 'saveReplay' }, null],
  ['obs.virtualCam', 'Virtual camera', 'OBS', { type: 'obs', do: 'virtualCam', mode: 'toggle' }, null],
  ['obs.stats', 'OBS stats', 'OBS', { type: 'obs', do: 'stats', metric: 'fps' }, 'display'],
  ['obs.filter', 'Filter on or off', 'OBS', { type: 'obs', do: 'filter', source: '', filter: '', mode: 'toggle' }, null],
  ['obs.media', 'Media source', 'OBS', { type: 'obs', do: 'media', input: { name: '', uuid: '' }, control: 'playPause' }, null],
  ['obs.screenshot', 'Screenshot', 'OBS', { type: 'obs', do: 'screenshot', source: '', folder: '' }, null],
  ['obs.hotkey', 'OBS hotkey', 'OBS', { type: 'obs', do: 'hotkey', name: '' }, null],
  ['obs.vendor', 'OBS plugin request', 'OBS', { type: 'obs', do: 'vendor', vendor: '', request: '', data: '' }, null],
  ['page', 'Go to page', 'Pages', { type: 'page', to: 'next' }, null],
  ['folder', 'Folder', 'Pages', null, null],
  ['layer', 'Hold for page', 'Pages', { type: 'layer', to: '' }, 'holds'],
  ['pageIndicator', 'Page number', 'Pages', { type: 'pageIndicator' }, 'display'],
  ['profile', 'Switch profile', 'Pages', { type: 'profile', name: '' }, null],
  ['brightness', 'Deck brightness', 'System', { type: 'brightness' }, null],
  ['run', 'Run program', 'Make your own', { type: 'run', command: '', args: [], cwd: null, hidden: false }, null],
  ['multi', 'Multi-action', 'Make your own', { type: 'multi', steps: [] }, null],
  ['script', 'Script key', 'Make your own', { type: 'script', command: '', args: [], every: 10, timeout: 5 }, 'display'],
];

describe('action catalogue', () => {
  it('holds the 51 entries in order with their labels, groups, defaults and flags', () => {
    const got = CATALOGUE.map((e) => [e.id, e.label, e.group, e.make(), e.flag]);
    expect(got).toEqual(TABLE);
  });

  it('hands out a fresh default action each time', () => {
    const scene = CATALOGUE.find((e) => e.id === 'obs.scene')!;
    const a = scene.make()!;
    (a['scene'] as { name: string }).name = 'changed';
    expect(scene.make()).toEqual({ type: 'obs', do: 'scene', scene: { name: '', uuid: '' } });
  });

  it('derives step actions, the default ids and the screen-only rule', () => {
    expect(STEP_ACTIONS).toHaveLength(40);
    expect(STEP_ACTIONS.some((e) => e.flag !== null || e.id === 'folder')).toBe(false);
    expect(uiId({ type: 'obs', do: 'stats', metric: 'fps' })).toBe('obs.stats');
    expect(DECK_ONLY.has(uiId({ type: 'obs', do: 'stats' })!)).toBe(true);
    expect(([null, { type: 'unsupported', from: 'x' }, { type: 'clock' }, { type: 'obs', do: 'stats' }] as Json[]).every(fitsScreenOnly))
      .toBe(true);
    expect(([{ type: 'hotkey' }, { type: 'obs', do: 'record' }, { type: 'pushToTalk' }] as Json[]).some(fitsScreenOnly)).toBe(false);
  });

  it('lists by group in group order, catalogue order inside', () => {
    const listed = byGroup(CATALOGUE);
    expect([...new Set(listed.map((e) => e.group))]).toEqual(GROUPS);
    expect(listed.filter((e) => e.group === 'System').map((e) => e.id).at(-1)).toBe('brightness');
  });

  it.each([
    ['obs', 'Show or hide source', true],
    ['  media AND', 'App volume', true],
    ['system go', 'Go to page', false],
  ])('search %j against %s', (text, label, found) => {
    const e = CATALOGUE.find((x) => x.label === label)!;
    expect(matchesSearch(e.group, e.label, text)).toBe(found);
  });
});
