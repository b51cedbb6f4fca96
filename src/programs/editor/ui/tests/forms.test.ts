import { describe, expect, it } from 'vitest';
import {
  addressOk, addressWarned, captureChord, changeVmTarget, checklistRows, chooseScene, driveChoices, keyName, matchingDevice,
  scenePickerOptions, toggleModifier, untick, volumeStep,
} from '../src/model/forms';
import {
  KeyOrderCollector, flipMirror, holdDeckWhileShown, portOf, setupName, themeCopyName, turned, undoCall, type Mirror,
} from '../src/model/setup';

const none = { ctrl: false, shift: false, alt: false, meta: false };

describe('chords', () => {
  it.each([
    ['KeyQ', 'Q'], ['Digit7', '7'], ['F13', 'F13'], ['Numpad5', '0x65'], ['NumpadAdd', '0x6B'], ['Numpad0', '0x60'],
    ['NumpadEnter', 'Enter'], ['Escape', 'Esc'], ['ArrowUp', 'Up'], ['Backslash', '\\'], ['ContextMenu', 'Menu'],
    ['ShiftLeft', null], ['F25', null], ['Tab', null],
  ])('names %s as %s', (code, name) => expect(keyName(code)).toBe(name));

  it('takes held modifiers, else keeps the chord\'s own', () => {
    expect(captureChord([], 'KeyK', { ...none, ctrl: true, shift: true })).toEqual(['Ctrl', 'Shift', 'K']);
    expect(captureChord(['Alt'], 'KeyK', none)).toEqual(['Alt', 'K']);
    expect(captureChord(['Ctrl', 'X'], 'ShiftLeft', { ...none, shift: true })).toBeNull();
    expect(captureChord(['Ctrl', 'X'], 'KeyY', { ...none, meta: true, alt: true })).toEqual(['Alt', 'Win', 'Y']);
  });

  it('switches a modifier, keeping order and key', () => {
    expect(toggleModifier(['Alt', 'K'], 'Ctrl')).toEqual(['Ctrl', 'Alt', 'K']);
    expect(toggleModifier(['Ctrl', 'Alt', 'K'], 'Ctrl')).toEqual(['Alt', 'K']);
  });
});

it.each([
  ['Strip[0]', 'A1', 'Bus[0]', 'Mute'],
  ['Strip[0]', 'Gain', 'Bus[0]', 'Gain'],
  ['Strip[0]', 'B2', 'Strip[3]', 'B2'],
])('Voicemeeter %s/%s to %s gives %s', (from, control, to, expected) => {
  expect(changeVmTarget({ type: 'voicemeeter', target: from, control, step: 3 }, to)['control']).toBe(expected);
});

describe('the OBS scene picker', () => {
  const scenes = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `S${i + 1}`, uuid: `u${i + 1}` }));
  const places = (o: { group?: string }[]) => o.filter((x) => x.group?.startsWith('Whichever')).length;
  it.each([[3, null, 8], [10, null, 12], [3, 15, 15]])('with %i scenes and slot %s offers %i places', (n, slot, count) => {
    expect(places(scenePickerOptions(scenes(n), { name: '', uuid: '' }, slot))).toBe(count);
  });

  it('names the place\'s scene, keeps a missing one and applies a choice', () => {
    const o = scenePickerOptions(scenes(1), { name: 'Gone', uuid: 'x'.repeat(36) }, null);
    expect(o[0]).toEqual({ value: 'x'.repeat(36), label: 'Gone (not in OBS now)' });
    expect(o.find((x) => x.value === '#1')!.label).toBe('Place 1, now S1');
    const a = { type: 'obs', do: 'scene', scene: { name: 'S1', uuid: 'u1' } };
    expect(chooseScene(a, '#4', scenes(1))).toEqual({ type: 'obs', do: 'scene', scene: { name: '', uuid: '' }, slot: 4 });
    expect(chooseScene({ ...a, slot: 4 }, 'u1', scenes(1))).toEqual(a);
  });
});

it.each([
  ['https://example.com/a?b=c', true], ['http://x', true], ['  https://x.org  ', true],
  ['https://a b', false], ['https://a,b', false], ['example.com', false], ['https://', false],
])('address %j passes the check: %s', (url, ok) => expect(addressOk(url)).toBe(ok));

it.each([
  // A new Website key's address is not marked before anything is typed.
  ['https://', false], [' https:// ', false],
  ['https://a b', true], ['example.com', true], ['', true], ['http://', true], ['https://x', false],
])('address %j is marked: %s', (url, marked) => expect(addressWarned(url)).toBe(marked));

it('clamps the volume step and unticks a device by id and by name', () => {
  expect([150, 0, 7].map(volumeStep)).toEqual([100, 1, 7]);
  const set = [{ id: 'a', name: 'Speakers' }, { id: 'b', name: 'Speakers' }, { id: 'c', name: 'Phones' }];
  expect(untick(set, { id: 'a', name: 'Speakers' })).toEqual([{ id: 'c', name: 'Phones' }]);
  expect(checklistRows([{ id: 'z', name: 'Phones' }], set).map((r) => [r.device.id, r.missing])).toEqual([
    ['z', false], ['a', true], ['b', true],
  ]);
});

it('matches a set device by its id before another device by its name', () => {
  const listed = [{ id: 'usb-2', name: 'Headset' }, { id: 'usb-1', name: 'Headset (renamed)' }];
  expect(matchingDevice({ id: 'usb-1', name: 'Headset' }, listed)).toBe(listed[1]);
  expect(matchingDevice({ id: 'gone', name: 'Headset' }, listed)).toBe(listed[0]);
  expect(matchingDevice({ id: 'gone', name: '' }, [{ id: 'x', name: '' }])).toBeUndefined();
});

it('shows the root folder as the drive of a key without one, marked when it is not listed', () => {
  const root = { letter: '/', name: 'System', free: 2 ** 30, total: 4 * 2 ** 30 };
  const data = { letter: '/srv', name: '', free: 0, total: 2 ** 30 };
  expect(driveChoices('', [root, data])).toEqual({
    shown: '/',
    options: [{ value: '/', label: '/ System, 1 GB free of 4 GB' }, { value: '/srv', label: '/srv Local disk, 0 GB free of 1 GB' }],
  });
  expect(driveChoices('', [data]).options[0]).toEqual({ value: '/', label: '/ (not plugged in)' });
  expect(driveChoices('/srv', [root, data]).shown).toBe('/srv');
});

describe('the set-up guide', () => {
  it('lets go of the deck under test while the window is hidden, and takes it again when shown', () => {
    const doc = Object.assign(new EventTarget(), { hidden: false });
    const calls: (string | null)[] = [];
    let tested: string | null = null;
    const stop = holdDeckWhileShown(doc as never, () => tested, (device) => calls.push(device));
    const show = (hidden: boolean) => {
      doc.hidden = hidden;
      doc.dispatchEvent(new Event('visibilitychange'));
    };
    show(true);
    show(false);  // nothing under test yet: nothing to take again
    tested = 'custom-4242-0001';
    show(true);
    show(false);
    stop();
    show(true);
    expect(calls).toEqual([null, null, 'custom-4242-0001']);
  });


  it('turns and flips', () => {
    expect([0, 90, 180, 270].map(turned)).toEqual([90, 180, 270, 0]);
    const flips: [Mirror, 'x' | 'y', Mirror][] = [['none', 'x', 'x'], ['x', 'x', 'none'], ['x', 'y', 'both'], ['both', 'x', 'y']];
    for (const [from, axis, to] of flips) expect(flipMirror(from, axis)).toBe(to);
  });

  it('collects presses, dropping bounces and code 0, and completes at D', () => {
    const c = new KeyOrderCollector(3);
    expect(c.press([4, 1], 0)).toBe(false);
    expect(c.press([4, 0], 100)).toBe(false);
    expect(c.press([4, 1], 600)).toBe(false);
    expect(c.press([0], 700)).toBe(false);
    expect(c.presses).toEqual([3, 3]);
    expect(c.skip([9, 8, 7])).toBe(true);
    expect(c.presses).toEqual([3, 3, 7]);
    expect(c.press([2], 2000)).toBe(false);
    expect(c.presses).toHaveLength(3);
  });

  it('takes a key held past the bounce time once: its release is no press', () => {
    const c = new KeyOrderCollector(3);
    c.press([5, 1], 0);
    c.press([5, 0], 900);
    c.press([6, 1], 1000);
    expect(c.presses).toEqual([4, 5]);
  });

  it('undoes so that the devices folder is as the guide found it', () => {
    const values = { rotate: 90, mirror: 'x' as const, keyOrder: [2, 1, 0] };
    // A model with a file of its own gets its earlier set-up written back.
    expect(undoCall({ id: 'akp', written: true }, { id: 'akp', values, file: true })).toEqual({
      cmd: 'save_deck_setup', args: { setup: { deck: null, name: '', template: 'akp', ...values } },
    });
    // A built-in model without one, and a model made for a new deck, lose the file the guide wrote.
    expect(undoCall({ id: 'akp', written: true }, { id: 'akp', values, file: false })).toEqual({ cmd: 'forget_deck_setup', args: { id: 'akp' } });
    expect(undoCall({ id: 'custom-1234-abcd', written: true }, null)).toEqual({ cmd: 'forget_deck_setup', args: { id: 'custom-1234-abcd' } });
    expect(undoCall({ id: 'akp', written: false }, { id: 'akp', values, file: true })).toBeNull();
  });

  it('names the set-up, the theme copy and the port', () => {
    expect([setupName('  ', ''), setupName('', 'Pad'), setupName(' Mine ', 'Pad')]).toEqual(['My deck', 'Pad', 'Mine']);
    expect(themeCopyName('Dark', ['Dark', 'DARK COPY'])).toBe('Dark copy 2');
    expect(themeCopyName('Dark', ['Dark'])).toBe('Dark copy');
    expect(['', 'abc', '0', '8080', '70000'].map(portOf)).toEqual([4455, 4455, 4455, 8080, 65535]);
  });
});
