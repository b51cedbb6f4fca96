import { describe, expect, it } from 'vitest';
import { KEYRING_WAIT_MS, noticeKeyringWait } from '../src/model/keyring';
import { mergeObsReply, obsBanner, obsConnection, obsPollArgs, sameObsAnswer } from '../src/model/obs';
import type { Timers } from '../src/model/store';
import type { Profile } from '../src/model/profile';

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
  // One timer at a time, run by hand.
  const timers = () => {
    let job: (() => void) | null = null;
    const t: Timers & { fire(): void; armed(): boolean } = {
      setTimeout: (fn, ms) => {
        expect(ms).toBe(KEYRING_WAIT_MS);
        job = fn;
        return 1;
      },
      clearTimeout: () => { job = null; },
      setInterval: () => 0,
      clearInterval: () => {},
      fire: () => { const f = job; job = null; f?.(); },
      armed: () => job !== null,
    };
    return t;
  };
  const answer = <T,>() => {
    let settle!: { resolve: (v: T) => void; reject: (e: unknown) => void };
    const promise = new Promise<T>((resolve, reject) => { settle = { resolve, reject }; });
    return { promise, ...settle };
  };

  it('is said to wait once its moment has passed, until its answer comes', async () => {
    const t = timers();
    const changes: number[] = [];
    const call = answer<string>();
    const watched = noticeKeyringWait(call.promise, (c) => changes.push(c), t);
    expect(changes).toEqual([]);
    t.fire();
    expect(changes).toEqual([1]);
    call.resolve('done');
    expect(await watched).toBe('done');
    expect(changes).toEqual([1, -1]);
  });

  it.each([
    ['an answer', (c: ReturnType<typeof answer<string>>) => c.resolve('done')],
    ['an error', (c: ReturnType<typeof answer<string>>) => c.reject(new Error('refused'))],
  ])('says nothing when %s comes within its moment, and settles as the call does', async (_, settle) => {
    const t = timers();
    const changes: number[] = [];
    const call = answer<string>();
    const watched = noticeKeyringWait(call.promise, (c) => changes.push(c), t);
    settle(call);
    await watched.catch(() => {});
    expect(t.armed()).toBe(false);
    expect(changes).toEqual([]);
  });

  it('passes an error on after saying it waited', async () => {
    const t = timers();
    const changes: number[] = [];
    const call = answer<string>();
    const watched = noticeKeyringWait(call.promise, (c) => changes.push(c), t);
    t.fire();
    call.reject(new Error("Couldn't keep the password: dismissed"));
    await expect(watched).rejects.toThrow("Couldn't keep the password: dismissed");
    expect(changes).toEqual([1, -1]);
  });
});
