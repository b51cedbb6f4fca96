import { describe, expect, it } from 'vitest';
import { obsBanner, obsConnection } from '../src/model/obs';
import type { Profile } from '../src/model/profile';

describe('the OBS status banner', () => {
  it.each([
    [{ connected: false, status: "OBS isn't running" }, false, { text: "This page's OBS keys are off. OBS isn't running.", offerStart: true }],
    [{ connected: false, status: 'Couldn\'t reach OBS at 10.0.0.2:4455.' }, false,
      { text: "This page's OBS keys are off. Couldn't reach OBS at 10.0.0.2:4455.", offerStart: false }],
    [{ connected: false, status: 'Looking for OBS…' }, false, null],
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
