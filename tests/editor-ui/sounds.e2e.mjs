// End-to-end tests of "+ Sound page": a folder of generated WAV files, picked through the
// test server's file dialog, becomes a soundboard page in the profile file; a deck with too
// few keys with screens, and a folder without sounds, are refused with a toast.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually } from './harness.mjs';

// A deck with two keys with screens: too few for a sound page and its stop key.
const duo = {
  id: 'duo-pad', name: 'Duo pad', match: [{ vid: '0x4243', pid: '0x0002' }], protocol: 3,
  layout: { rows: 1, cols: 2 }, image: { size: [64, 64], rotate: 0, mirror: 'none' }, keyOrder: [0, 1],
};

const world = new EditorWorld({
  decks: [DECK_MODEL, 'duo-pad'],
  devices: { 'duo-pad.json': duo },
  profiles: {
    'E2E.json': emptyProfile('E2E'),
    'Tiny.json': { name: 'Tiny', device: 'duo-pad', pages: [{ name: 'Main', keys: {} }] },
  },
});
let page;

/** A short mono 16-bit WAV tone. */
function wav(frequency, seconds = 0.1, rate = 8000) {
  const samples = Math.round(rate * seconds);
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); // PCM
  b.writeUInt16LE(1, 22); // one channel
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / rate)), 44 + 2 * i);
  return b;
}

const drums = join(world.home, 'sounds', 'Drums');
const quiet = join(world.home, 'sounds', 'Quiet');

before(async () => {
  mkdirSync(drums, { recursive: true });
  mkdirSync(quiet, { recursive: true });
  writeFileSync(join(drums, 'Snare.wav'), wav(220));
  writeFileSync(join(drums, 'kick.wav'), wav(110));
  writeFileSync(join(drums, 'hat.WAV'), wav(880));
  writeFileSync(join(drums, 'notes.txt'), 'not a sound');
  writeFileSync(join(quiet, 'notes.txt'), 'not a sound either');
  await world.start();
  page = world.page;
  await world.openProfile(DECK_ENTRY, 'E2E');
});

after(() => world.stop());

test('"+ Sound page" makes a page of the folder\'s sounds with a stop key', async () => {
  await world.control('pick', drums);
  await page.getByRole('button', { name: '+ Sound page' }).click();
  await page.getByRole('tab', { name: 'Drums', selected: true }).waitFor();
  const made = await eventually(() => {
    const found = JSON.parse(world.profileText('E2E.json')).pages.find((p) => p.name === 'Drums');
    assert.ok(found);
    return found;
  });
  const sound = (file) => ({ action: { type: 'sound', file: join(drums, file), mode: 'playStop', volume: 100 } });
  // The deck's fifteen keys with screens take the three sounds in name order and, on the last, the stop key.
  assert.deepEqual(made.keys, {
    0: sound('hat.WAV'), 1: sound('kick.wav'), 2: sound('Snare.wav'), 16: { action: { type: 'stopSounds' } },
  });
});

test('a deck with fewer than three keys with screens, or a folder without sounds, gets a toast and no page', async () => {
  await world.openProfile('Duo pad', 'Tiny');
  const cases = [
    [drums, 'A sound page needs at least three keys with screens, and the Duo pad has fewer.'],
    [quiet, 'That folder has no MP3, WAV, FLAC or OGG files.'],
  ];
  for (const [folder, toast] of cases) {
    await world.control('pick', folder);
    await page.getByRole('button', { name: '+ Sound page' }).click();
    await eventually(async () => assert.equal(await world.toast().textContent(), toast));
  }
  // Nothing was added: the profile has no edit to save and keeps its one page.
  await page.waitForTimeout(500);
  assert.deepEqual(JSON.parse(world.profileText('Tiny.json')).pages.map((p) => p.name), ['Main']);
  assert.equal(await page.getByRole('tab').count(), 1);
});
