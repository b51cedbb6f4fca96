import { describe, expect, it } from 'vitest';
import { KEYRING_ASK_MS, KEYRING_WAIT_MS, addedNote, keyringWatch, type KeyringWait } from '../src/model/keyring';
import { mergeObsReply, obsBanner, obsConnection, obsPollArgs, sameObsAnswer } from '../src/model/obs';
import type { Profile } from '../src/model/profile';
import { ManualTimers } from './manual_timers';

describe('the OBS status banner', () => {
  it.each([
    [{ connected: false, status: "OBS isn't running" }, false, { text: "This page's OBS keys are off. OBS isn't running.", offerStart: true }],
    [{ connected: false, status: 'Couldn\'t reach OBS at 10.0.0.2:4455.' }, false,
      { text: "This page's OBS keys are off. Couldn't reach OBS at 10.0.0.2:4455.", offerStart: false }],
    [{ connected: false, status: 'Looking for OBS…' }, false, null],
    // A fresh OBS: the status as it stands, then how to mend it.
    [{ connected: false, status: "Couldn't find OBS's WebSocket settings" }, false, {
      text: "This page's OBS keys are off. Couldn't find OBS's WebSocket settings. In OBS: Tools > WebSocket Server Settings > Enable WebSocket server.",
      offerStart: false,
    }],
    [{ connected: false, status: 'Looking for OBS…' }, true,
      { text: 'The OBS page is made from your OBS scenes and audio, so OBS needs to be running. Looking for OBS.', offerStart: false }],
    [{ connected: true, status: '' }, false, null],
    [null, true, null],
  ])('%j (waiting %j)', (answer, waiting, banner) => {
    expect(obsBanner(answer, waiting)).toEqual(banner);
  });

  it('watches the connection of the first OBS key by position', () => {
    const profile: Profile = { name: 'p', device: 'd', pages: [{ name: 'a', keys: {
      10: { action: { type: 'obs', do: 'record', mode: 'toggle', on: 'Studio' } },
      2: { action: { type: 'obs', do: 'stream', mode: 'toggle' } },
      0: { action: { type: 'clock' } },
    } }, { name: 'b', keys: { 1: { holdAction: { type: 'obs', do: 'saveReplay' } } } }] };
    expect(obsConnection(profile, 0)).toBe('');
    expect(obsConnection(profile, 1)).toBeNull();
    expect(obsConnection(null, 0)).toBeNull();
  });
});

describe('the OBS poller\'s catalog', () => {
  const scenes = [{ name: 'Live', uuid: '11111111-1111-4111-8111-111111111111' }];
  const whole = {
    status: 'Connected to OBS 30.2.3', connected: true, scenes, inputs: [], items: {}, hosts: [], media: [],
    filters: { Mic: ['Noise'] }, hotkeys: ['OBSBasic.Screenshot'], catalog: 7,
  };
  const rest = { status: 'Connected to OBS 30.2.3', connected: true, hosts: [], catalog: 7 };

  it('names the version it holds, and keeps the catalog an answer leaves out', () => {
    expect(obsPollArgs('Studio', null)).toEqual({ on: 'Studio', catalog: 0 });
    const first = mergeObsReply(whole, null);
    expect(first.answer).toEqual(whole);
    expect(obsPollArgs('Studio', first.held)).toEqual({ on: 'Studio', catalog: 7 });
    const again = mergeObsReply({ ...rest, status: 'Connected to OBS 31.0.0' }, first.held);
    expect(again.answer).toEqual({ ...whole, status: 'Connected to OBS 31.0.0' });
    expect((again.answer as { scenes: unknown }).scenes).toBe(scenes);  // the same lists, not a copy
    expect(again.held).toBe(first.held);
  });

  it.each([
    ['a new catalog replaces the one held', { ...whole, scenes: [], catalog: 8 }, { ...whole, scenes: [], catalog: 8 }, 8],
    ['the empty catalog is version 0', { ...rest, connected: false, catalog: 0 },
      { ...rest, connected: false, catalog: 0, scenes: [], inputs: [], items: {}, media: [], filters: {}, hotkeys: [] }, 0],
    ['an answer without a version is taken as it is', { connected: false, status: "OBS isn't running" },
      { connected: false, status: "OBS isn't running" }, null],
    ['a left-out catalog of a version not held is not made up', { ...rest, catalog: 9 }, { ...rest, catalog: 9 }, null],
  ])('%s', (_, reply, answer, version) => {
    const held = mergeObsReply(whole, null).held;
    const merged = mergeObsReply(reply, held);
    expect(merged.answer).toEqual(answer);
    expect(merged.held?.version ?? null).toBe(version);
  });

  it('tells an answer that shows nothing new', () => {
    const held = mergeObsReply(whole, null).held;
    const a = mergeObsReply({ ...rest, hosts: [{ name: 'PC', host: '10.0.0.2', port: 4455 }] }, held).answer;
    const b = mergeObsReply({ ...rest, hosts: [{ name: 'PC', host: '10.0.0.2', port: 4455 }] }, held).answer;
    expect(sameObsAnswer(a, b)).toBe(true);
    expect(sameObsAnswer(a, { ...b, status: 'Looking for OBS…' })).toBe(false);
    expect(sameObsAnswer(a, { ...b, hosts: [] })).toBe(false);
    expect(sameObsAnswer(a, { ...b, scenes: [...scenes] })).toBe(false);
  });
});

describe('a call the keyring holds', () => {
  const answer = <T,>() => {
    let settle!: { resolve: (v: T) => void; reject: (e: unknown) => void };
    const promise = new Promise<T>((resolve, reject) => { settle = { resolve, reject }; });
    return { promise, ...settle };
  };
  // A watch whose program tells the keyring's wait as `told` says, recording what is shown.
  const watching = () => {
    const timers = new ManualTimers();
    const shown: (KeyringWait | null)[] = [];
    const asked = { count: 0, told: 'unanswered' as unknown };
    const watch = keyringWatch(async () => {
      asked.count += 1;
      if (asked.told instanceof Error) throw asked.told;
      return asked.told;
    }, (w) => shown.push(w), timers);
    return { timers, shown, asked, watch };
  };

  // Only a keyring the program says is locked is told as waiting to be unlocked; one that
  // doesn't answer is told as such, for as long as it is waited for, and a keyring locked
  // later (its prompt shown once it answers) is told so then.
  it.each([
    ['locked', 'locked'],
    ['unanswered', 'unanswered'],
  ] as const)('tells a keyring that says %s as %s once the moment has passed, until the answer comes', async (told, wait) => {
    const w = watching();
    w.asked.told = told;
    const call = answer<string>();
    const watched = w.watch(call.promise);
    await w.timers.advance(KEYRING_WAIT_MS - 1);
    expect(w.asked.count).toBe(0);
    await w.timers.advance(1);
    expect(w.shown).toEqual([wait]);
    await w.timers.advance(10 * KEYRING_ASK_MS);
    expect(w.asked.count).toBe(11);
    call.resolve('done');
    expect(await watched).toBe('done');
    expect(w.shown.at(-1)).toBeNull();
    expect(new Set(w.shown)).toEqual(new Set([wait, null]));
    await w.timers.advance(10 * KEYRING_ASK_MS);
    expect(w.asked.count).toBe(11);
    expect(w.timers.armed).toBe(0);
  });

  it('follows what the program tells while the call waits; a wait it can\'t tell changes nothing', async () => {
    const w = watching();
    const call = answer<null>();
    const watched = w.watch(call.promise);
    await w.timers.advance(KEYRING_WAIT_MS);
    w.asked.told = null;  // between two of its calls
    await w.timers.advance(KEYRING_ASK_MS);
    w.asked.told = new Error('The editor window isn\'t open');
    await w.timers.advance(KEYRING_ASK_MS);
    w.asked.told = 'locked';
    await w.timers.advance(KEYRING_ASK_MS);
    call.resolve(null);
    await watched;
    expect(w.shown).toEqual(['unanswered', 'locked', null]);
  });

  it.each([
    ['an answer', (c: ReturnType<typeof answer<string>>) => c.resolve('done')],
    ['an error', (c: ReturnType<typeof answer<string>>) => c.reject(new Error('refused'))],
  ])('says nothing when %s comes within its moment, and settles as the call does', async (_, settle) => {
    const w = watching();
    const call = answer<string>();
    const watched = w.watch(call.promise);
    settle(call);
    await watched.catch(() => {});
    await w.timers.advance(KEYRING_WAIT_MS);
    expect(w.timers.armed).toBe(0);
    expect(w.asked.count).toBe(0);
    expect(w.shown).toEqual([]);
  });

  it('passes an error on after saying it waited, and tells the wait while any watched call waits', async () => {
    const w = watching();
    const first = answer<string>();
    const watchedFirst = w.watch(first.promise);
    await w.timers.advance(KEYRING_WAIT_MS / 2);
    const second = answer<string>();
    const watchedSecond = w.watch(second.promise);
    await w.timers.advance(KEYRING_WAIT_MS);
    first.reject(new Error("Couldn't keep the password: dismissed"));
    await expect(watchedFirst).rejects.toThrow("Couldn't keep the password: dismissed");
    expect(w.shown).not.toContain(null);
    second.resolve('done');
    await watchedSecond;
    expect(w.shown.at(-1)).toBeNull();
  });

  it('takes the sentence an added connection comes with', () => {
    const note = 'The keyring didn\'t answer, so the password of OBS Stream PC is kept only until Corvanel quits.';
    expect(addedNote({ note })).toBe(note);
    expect(addedNote(null)).toBeNull();
    expect(addedNote({ note: 3 })).toBeNull();
  });
});
