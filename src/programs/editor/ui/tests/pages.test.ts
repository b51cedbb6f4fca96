import { describe, expect, it } from 'vitest';
import {
  NO_SOUND_FILES, addPage, beginRename, clearKeyLooks, commitRename, deletePage, followApp, movePage, newTrigger,
  numberedName, obsPage, renamePage, soundBaseName, soundPages, tooFewSoundPlaces, triggerChoice, whenFor,
  type ObsRef,
} from '../src/model/pages';
import type { Deck, Page, Profile } from '../src/model/profile';

const deck = (rows: number, cols: number, displayOnly: number[] = [], buttons: number[] = []): Deck => ({
  id: 'd', name: 'Test Deck', rows, cols, displayOnly, buttons, knobs: 0, holds: true,
  sizes: [], connected: true,
});

const profile = (pages: Page[], more: Partial<Profile> = {}): Profile => ({ name: 'P', device: 'd', pages, ...more });
const page = (name: string, keys: Page['keys'] = {}): Page => ({ name, keys });
const goTo = (to: string, type = 'page') => ({ type, to });

describe('names', () => {
  it.each([
    [['New profile', 'New profile 2'], 'New profile', 'New profile 3'],
    [['Other'], 'Stream copy', 'Stream copy'],
    [['Stream copy'], 'Stream copy', 'Stream copy 2'],
    [['stream copy'], 'Stream copy', 'Stream copy'],
  ])('with %j taken, %s gives %s', (taken, base, name) => {
    expect(numberedName(base, taken)).toBe(name);
  });

  it('"+" numbers the page after the count of pages, past any number already taken', () => {
    const p = profile([page('Page 1'), page('Page 3')]);
    const { profile: next, page: index } = addPage(p);
    expect(next.pages.map((x) => x.name)).toEqual(['Page 1', 'Page 3', 'Page 4']);
    expect(index).toBe(2);
    expect(addPage(profile([page('Main')])).profile.pages[1]!.name).toBe('Page 2');
    expect(addPage(profile([page('Page 2'), page('Page 1')])).profile.pages[2]!.name).toBe('Page 3');
  });
});

describe('renaming a page', () => {
  const intro = () =>
    profile(
      [
        page('Intro'),
        page('Main', {
          '0': { action: goTo('intro') },
          '1': { action: goTo('next'), holdAction: goTo('INTRO', 'layer') },
          '2': { action: { type: 'multi', steps: [{ type: 'multi', steps: [goTo('Intro')] }] }, toggle: { action: goTo('Intro') } },
          '3': { action: goTo('Other') },
        }),
        page('Other'),
      ],
      { triggers: [{ when: { on: 'shown' }, action: goTo('Intro') }] },
    );

  it('follows every reference as the name is typed, at any depth', () => {
    const p = intro();
    const r = beginRename(p, 0)!;
    let next = p;
    for (const text of ['S', 'St', 'Start']) next = renamePage(next, r, text);
    const keys = next.pages[1]!.keys;
    expect(next.pages[0]!.name).toBe('Start');
    expect(keys['0']!['action']).toEqual(goTo('Start'));
    expect(keys['1']!['holdAction']).toEqual(goTo('Start', 'layer'));
    expect(keys['2']).toEqual({
      action: { type: 'multi', steps: [{ type: 'multi', steps: [goTo('Start')] }] }, toggle: { action: goTo('Start') },
    });
    expect((next['triggers'] as { action: unknown }[])[0]!.action).toEqual(goTo('Start'));
    expect(keys['3']!['action']).toEqual(goTo('Other'));
    expect(p.pages[0]!.name).toBe('Intro');
  });

  it("never takes another page's references on the way", () => {
    const p = intro();
    const r = beginRename(p, 0)!;
    let next = renamePage(p, r, 'Other');
    next = renamePage(next, r, 'Othe');
    expect(next.pages[1]!.keys['3']!['action']).toEqual(goTo('Other'));
    expect(next.pages[1]!.keys['0']!['action']).toEqual(goTo('Othe'));
  });

  it('puts the old name back when the field is left empty', () => {
    const p = intro();
    const r = beginRename(p, 0)!;
    const emptied = renamePage(p, r, '  ');
    const back = commitRename(emptied, r);
    expect(back.pages[0]!.name).toBe('Intro');
    expect(back.pages[1]!.keys['0']!['action']).toEqual(goTo('Intro'));
    expect(commitRename(renamePage(p, r, 'X'), r).pages[0]!.name).toBe('X');
  });
});

describe('moving and deleting pages', () => {
  it('moves a page and closes up; deleting keeps references and picks the page before', () => {
    const p = profile([page('A'), page('B', { '0': { action: goTo('C') } }), page('C')]);
    expect(movePage(p, 0, 2).pages.map((x) => x.name)).toEqual(['B', 'C', 'A']);
    const { profile: next, page: current } = deletePage(p, 2);
    expect(next.pages.map((x) => x.name)).toEqual(['A', 'B']);
    expect(next.pages[1]!.keys['0']!['action']).toEqual(goTo('C'));
    expect(current).toBe(1);
    expect(deletePage(p, 0).page).toBe(0);
    expect(deletePage(profile([page('A')]), 0).profile.pages).toHaveLength(1);
  });
});

describe('triggers and followed apps', () => {
  it('adds a trigger that goes to the first page', () => {
    expect(newTrigger(profile([page('Main')]))).toEqual({
      when: { on: 'obs', event: 'recordingStarted' }, action: goTo('Main'),
    });
    expect(newTrigger(profile([]))['action']).toEqual(goTo('next'));
  });

  it('switches kinds, keeping the connection of an OBS trigger only', () => {
    expect(triggerChoice({ on: 'obs', event: 'streamStarted' })).toBe('obs.streamStarted');
    expect(triggerChoice({ on: 'time', at: '10:00' })).toBe('time');
    expect(whenFor('obs.streamStopped', { on: 'obs', event: 'x', obs: 'Studio' })).toEqual({
      on: 'obs', event: 'streamStopped', obs: 'Studio',
    });
    expect(whenFor('obs.streamStopped', { on: 'time', obs: 'Studio' })).toEqual({ on: 'obs', event: 'streamStopped' });
    expect(whenFor('time', { on: 'obs' })).toEqual({ on: 'time', at: '09:00' });
  });

  it('follows a program once, whatever its case or ".exe"', () => {
    expect(followApp(['obs64'], 'OBS64.EXE')).toBeNull();
    expect(followApp(['obs64'], '   ')).toBeNull();
    expect(followApp(['obs64'], ' discord ')).toEqual(['obs64', 'discord']);
  });
});

it('clears own looks on every page and second state, keeping titles and actions', () => {
  const look = { color: '#111111', textColor: '#222222', font: 'Sans', titlePos: 'top', titleSize: 20 };
  const p = profile([page('A', { '0': { title: 'T', glyph: 'mic', ...look, action: goTo('next'), toggle: { ...look, title: 'U' } } })]);
  expect(clearKeyLooks(p).pages[0]!.keys['0']).toEqual({ title: 'T', glyph: 'mic', action: goTo('next'), toggle: { title: 'U' } });
});

describe('the OBS page', () => {
  const inputs: ObsRef[] = [{ name: 'Desktop Audio', uuid: 'u1' }, { name: 'Mic/Aux', uuid: 'u2' }];
  const kinds = (p: Page) =>
    Object.entries(p.keys).map(([pos, k]) => {
      const a = k['action'] as Record<string, unknown>;
      return `${pos}:${a['type'] === 'page' ? 'back' : a['do'] === 'scene' ? `scene${a['slot']}` : a['do'] === 'mute' ? `mute-${(a['input'] as ObsRef).name}` : a['do'] === 'stats' ? `stats-${a['metric']}` : a['do']}`;
    });

  it('holds 7 scenes and every control on 15 places', () => {
    const p = obsPage(profile([page('OBS')]), deck(3, 5), inputs);
    expect(p.name).toBe('OBS 2');
    expect(kinds(p)).toEqual([
      '0:scene1', '1:scene2', '2:scene3', '3:scene4', '4:scene5', '5:scene6', '6:scene7',
      '7:mute-Mic/Aux', '8:mute-Desktop Audio', '9:back', '10:record', '11:stream', '12:replayBuffer',
      '13:studioMode', '14:virtualCam',
    ]);
  });

  it('keeps the best ranked controls on 6 places and puts statistics on screens', () => {
    const p = obsPage(profile([page('Main')]), deck(2, 4, [3, 7]), inputs);
    expect(p.name).toBe('OBS');
    expect(kinds(p)).toEqual([
      '0:scene1', '1:scene2', '2:scene3', '3:stats-fps', '4:mute-Mic/Aux', '5:record', '6:stream', '7:stats-dropped',
    ]);
  });
});

describe('sound pages', () => {
  const files = (n: number) => Array.from({ length: n }, (_, i) => `/s/${i}.wav`);
  const layout = (pages: Page[]) =>
    pages.map((p) => [
      p.name,
      Object.values(p.keys).map((k) => {
        const a = k['action'] as Record<string, string>;
        return a['type'] === 'sound' ? a['file'] : a['type'] === 'page' ? `More>${a['to']}` : a['type'];
      }),
    ]);

  it('pages 7 files over 4 places, each page linking to the next', () => {
    const p = profile([page('Fx')]);
    expect(layout(soundPages(p, deck(1, 4), files(7), 'Fx') as Page[])).toEqual([
      ['Fx 2', ['/s/0.wav', '/s/1.wav', 'More>Fx 3', 'stopSounds']],
      ['Fx 3', ['/s/2.wav', '/s/3.wav', 'More>Fx 4', 'stopSounds']],
      ['Fx 4', ['/s/4.wav', '/s/5.wav', 'More>Fx 5', 'stopSounds']],
      ['Fx 5', ['/s/6.wav', 'More>Fx 2', 'stopSounds']],
    ]);
  });

  it('fits 5 files on 6 places without "More", skipping screen-only places', () => {
    const pages = soundPages(profile([page('A')]), deck(2, 4, [3, 7]), files(5), 'S') as Page[];
    expect(layout(pages)).toEqual([['S', ['/s/0.wav', '/s/1.wav', '/s/2.wav', '/s/3.wav', '/s/4.wav', 'stopSounds']]]);
    expect(Object.keys(pages[0]!.keys)).toEqual(['0', '1', '2', '4', '5', '6']);
  });

  it('refuses an empty folder and a deck with too few places', () => {
    expect(soundPages(profile([page('A')]), deck(1, 4), [], 'S')).toBe(NO_SOUND_FILES);
    const small = deck(1, 3, [2]);
    expect(soundPages(profile([page('A')]), small, files(1), 'S')).toBe(tooFewSoundPlaces(small));
  });

  it.each([['/home/me/Sounds/fx/', 'fx'], ['C:\\Users\\me\\Boom', 'Boom'], ['/', 'Sounds']])(
    'names the pages after %s', (folder, name) => expect(soundBaseName(folder)).toBe(name),
  );
});
