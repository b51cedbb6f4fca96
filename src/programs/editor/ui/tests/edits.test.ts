import { describe, expect, it } from 'vitest';
import {
  HOLD_ON_KNOB, NO_BUTTON, NO_BUTTON_FOR_PAGE, PRESS_ON_SCREEN_ONLY, noHolds, openPage, paste, putAction, swap,
  withSecondState, withoutOwnLook,
} from '../src/model/edits';
import { canonicalText, slotName, type Deck, type Profile } from '../src/model/profile';

// A three-row deck: 3 × 6 slots, the right column screens without buttons, one knob.
const deck = (holds: boolean): Deck => ({
  id: 'deck', name: 'Test Deck', rows: 3, cols: 6, displayOnly: [5, 11, 17], buttons: [], knobs: 1, holds,
  sizes: Array(18).fill(85), connected: true,
});
const HOLDS = deck(true);
const NO_HOLDS = deck(false);

function profile(keys: Profile['pages'][number]['keys'] = {}, more: Profile['pages'] = []): Profile {
  return { name: 'Work', device: 'deck', pages: [{ name: 'Main', keys }, ...more] };
}

describe('putting an action on a slot', () => {
  it.each([
    ['hotkey on a screen-only slot', HOLDS, 5, 'hotkey', NO_BUTTON],
    ['push to talk on a deck without releases', NO_HOLDS, 0, 'pushToTalk', noHolds(NO_HOLDS)],
    ['push to talk on a knob', HOLDS, 101, 'pushToTalk', HOLD_ON_KNOB],
    ['hold for page on a knob of a deck without releases', NO_HOLDS, 100, 'layer', noHolds(NO_HOLDS)],
  ])('refuses %s', (_, d, pos, id, text) => {
    const p = profile();
    expect(putAction(p, 0, d, pos, id)).toEqual({ toast: text });
    expect(noHolds(NO_HOLDS)).toBe("The Test Deck doesn't say when a key is let go, so it can't hold keys.");
  });

  it('ignores ids outside the catalogue', () => {
    expect(putAction(profile(), 0, HOLDS, 0, 'nope')).toEqual({});
  });

  it.each([
    ['a new app key takes the label', {}, 'app', 'Open app'],
    ['a clock key has no title', {}, 'clock', undefined],
    ['a key with a picture has no title', { icon: 'a.png' }, 'app', undefined],
    ['a title that is set stays', { title: 'Mine' }, 'website', 'Mine'],
    ['an empty title becomes the label', { title: '' }, 'website', 'Website'],
  ])('%s', (_, key, id, title) => {
    const out = putAction(profile({ 3: key }), 0, HOLDS, 3, id);
    expect(out.select).toBe(3);
    expect(out.profile!.pages[0]!.keys['3']!['title']).toBe(title);
  });

  it('keeps the other fields of the key and never changes its input', () => {
    const p = profile({ 2: { color: '#112233', holdAction: { type: 'media', key: 'next' } } });
    const before = JSON.stringify(p);
    const out = putAction(p, 0, HOLDS, 2, 'media');
    expect(JSON.stringify(p)).toBe(before);
    expect(out.profile!.pages[0]!.keys['2']).toEqual({
      color: '#112233', holdAction: { type: 'media', key: 'next' }, action: { type: 'media', key: 'playPause' }, title: 'Media key',
    });
  });

  it('numbers clipboard slots from the first free one, with a saving hold on decks that report releases', () => {
    const p = profile({ 0: { action: { type: 'clip', slot: 'Clip 1' } } },
      [{ name: 'Two', keys: { 4: { action: { type: 'clip', slot: 'Clip 3' } } } }]);
    const key = putAction(p, 0, HOLDS, 1, 'clip').profile!.pages[0]!.keys['1']!;
    expect(key['action']).toEqual({ type: 'clip', slot: 'Clip 2' });
    expect(key['holdAction']).toEqual({ type: 'clip', slot: 'Clip 2', save: true });
    expect(putAction(p, 0, NO_HOLDS, 1, 'clip').profile!.pages[0]!.keys['1']!['holdAction']).toBeUndefined();
    const counter = putAction(p, 0, HOLDS, 1, 'counter').profile!.pages[0]!.keys['1']!;
    expect(counter['holdAction']).toEqual({ type: 'counter', name: 'Count', change: 'reset', step: 1 });
  });

  it('fills all three positions of a knob with app volume', () => {
    const out = putAction(profile({ 102: { title: 'old' } }), 0, HOLDS, 101, 'volume');
    expect(out.select).toBe(101);
    expect(out.profile!.pages[0]!.keys).toEqual({
      100: { action: { type: 'volume', app: '', change: 'down', step: 2 } },
      101: { action: { type: 'volume', app: '', change: 'mute', step: 2 } },
      102: { action: { type: 'volume', app: '', change: 'up', step: 2 } },
    });
  });

  it('makes the next folder page with a back key and keeps the current page', () => {
    const p = profile({}, [{ name: 'Folder 1', folder: true, keys: {} }, { name: 'Folder 2', folder: true, keys: {} }]);
    const out = putAction(p, 0, HOLDS, 7, 'folder');
    expect(out.toast).toBe('Made Folder 3. Its tab is at the end; the key opens it on the deck.');
    expect(out.select).toBe(7);
    expect(out.profile!.pages[0]!.keys['7']).toEqual({ title: 'Folder 3', glyph: 'folder', action: { type: 'page', to: 'Folder 3' } });
    expect(out.profile!.pages.at(-1)).toEqual({
      name: 'Folder 3', folder: true, keys: { 0: { title: 'Back', action: { type: 'page', to: 'back' } } },
    });
  });
});

describe('swapping, pasting and opening pages', () => {
  const hotkey = { action: { type: 'hotkey', chords: [[]] } };
  const clock = { action: { type: 'clock', label: '', twelveHour: false } };

  it('refuses to move a pressing key onto a screen without a button, either way round', () => {
    expect(swap(profile({ 0: hotkey }), 0, HOLDS, 0, 5)).toEqual({ toast: PRESS_ON_SCREEN_ONLY });
    expect(swap(profile({ 0: hotkey, 5: clock }), 0, HOLDS, 5, 0)).toEqual({ toast: PRESS_ON_SCREEN_ONLY });
  });

  it('swaps two screen-only clocks, and a key with an empty slot', () => {
    const out = swap(profile({ 5: clock, 11: { ...clock, title: 'b' } }), 0, HOLDS, 5, 11);
    expect(out.profile!.pages[0]!.keys).toEqual({ 5: { ...clock, title: 'b' }, 11: clock });
    expect(out.select).toBe(11);
    expect(swap(profile({ 0: hotkey }), 0, HOLDS, 0, 104).profile!.pages[0]!.keys).toEqual({ 104: hotkey });
  });

  it('pastes independent copies and refuses a pressing key on a screen without a button', () => {
    const clip = { title: 'x', action: { type: 'hotkey', chords: [[]] } };
    const once = paste(profile(), 0, HOLDS, 0, clip).profile!;
    const twice = paste(once, 0, HOLDS, 1, clip).profile!;
    (twice.pages[0]!.keys['0']!['action'] as { chords: unknown[] }).chords.push(['A']);
    expect(twice.pages[0]!.keys['1']).toEqual(clip);
    expect(clip.action.chords).toEqual([[]]);
    expect(paste(profile(), 0, HOLDS, 5, clip)).toEqual({ toast: PRESS_ON_SCREEN_ONLY });
  });

  it('makes a slot open a page', () => {
    const p = profile({ 1: { title: 'Keep' } }, [{ name: 'Stuff', folder: true, keys: {} }]);
    expect(openPage(p, 0, HOLDS, 5, 1)).toEqual({ toast: NO_BUTTON_FOR_PAGE });
    expect(openPage(p, 0, HOLDS, 1, 1).profile!.pages[0]!.keys['1'])
      .toEqual({ title: 'Keep', glyph: 'folder', action: { type: 'page', to: 'Stuff' } });
    expect(openPage(p, 0, HOLDS, 2, 0).profile!.pages[0]!.keys['2']).toEqual({ title: 'Main', action: { type: 'page', to: 'Main' } });
  });
});

describe('key faces', () => {
  it('starts a second state as a copy of the key without its own second state', () => {
    const key = { title: 'On', action: { type: 'micMute' }, toggle: { title: 'old' } };
    expect(withSecondState(key)['toggle']).toEqual({ title: 'On', action: { type: 'micMute' } });
  });

  it('clears only the own look', () => {
    expect(withoutOwnLook({ title: 't', color: '#000000', titlePos: 'top', titleSize: 9, glyph: 'x', icon: 'p' }))
      .toEqual({ title: 't', glyph: 'x', icon: 'p' });
  });

  it.each([
    [0, 'Key 1 · row 1, column 1'],
    [17, 'Key 18 · row 3, column 6'],
    [100, 'Knob 1: turn left'],
    [105, 'Knob 2: turn right'],
  ])('names position %i', (pos, name) => {
    expect(slotName(HOLDS, pos)).toBe(name);
    expect(slotName({ ...HOLDS, buttons: [0] }, 0)).toBe('Button 1 · row 1, column 1');
  });
});

describe('canonical profile text', () => {
  it('matches what the program writes back', () => {
    const sent: Profile = {
      name: ' Work  ', device: 'd', pack: null, apps: [], triggers: [],
      pages: [{ name: 'P', folder: false, picture: null, keys: {
        10: { title: 'a', action: { step: 1, type: 'counter' } },
        2: { title: '', color: null, toggle: { glyph: '', titlePos: null } },
      } }],
    };
    const written = {
      name: 'Work', device: 'd',
      pages: [{ name: 'P', keys: { 2: { toggle: { glyph: '' } }, 10: { title: 'a', action: { type: 'counter', step: 1 } } } }],
    };
    expect(canonicalText(sent)).toBe(canonicalText(written as unknown as Profile));
    expect(canonicalText(sent)).toBe(
      '{"name":"Work","device":"d","pages":[{"name":"P","keys":{"2":{"toggle":{"glyph":""}},"10":{"title":"a","action":{"type":"counter","step":1}}}}]}');
  });

  it('tells apart profiles that differ in what is kept', () => {
    const a = profile({ 0: { glyph: '' } });
    expect(canonicalText(a)).not.toBe(canonicalText(profile({ 0: {} })));
    expect(canonicalText({ ...a, pack: 'Light' })).not.toBe(canonicalText(a));
  });
});
