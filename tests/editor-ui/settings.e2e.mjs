// End-to-end: settings already at the largest file the program reads, so that every change the
// page makes to them would make the file larger. Each is refused: the page tells why and what
// to do, shows the value the program kept, and the settings file stays as it was.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually } from './harness.mjs';

// What takes up the room, and what to do about it.
const TOO_LARGE = 'The settings are too large to save, because the OBS connection Big takes up the room: forget it, or add it with a shorter address';
// The largest settings file the program reads.
const MAX_SETTINGS_BYTES = 64 * 1024 * 1024;

const world = new EditorWorld({
  profiles: { 'home.json': emptyProfile('Home'), 'other.json': emptyProfile('Other profile') },
});
const settingsFile = join(world.dataDir, 'settings.json');
let page;
let onDisk;

// The settings as the program writes them, an OBS address taking the room up to the limit: a
// change of the brightness to two digits, of a switch from true to false or of the profile
// shown to a longer name makes the file larger than the program reads.
function settingsText(host) {
  return `{\n  "brightness": 9,\n  "active": {\n    "${DECK_MODEL}": "Home"\n  },\n`
    + `  "obs": [\n    {\n      "name": "Big",\n      "host": "${host}",\n      "port": 4455\n    }\n  ],\n`
    + '  "start_with_windows": false,\n  "auto_update": true,\n  "sleep_minutes": 0,\n  "sleep_when_locked": true\n}';
}

before(async () => {
  mkdirSync(world.dataDir, { recursive: true });
  onDisk = settingsText('h'.repeat(MAX_SETTINGS_BYTES - settingsText('').length));
  assert.equal(onDisk.length, MAX_SETTINGS_BYTES);
  writeFileSync(settingsFile, onDisk);
  await world.start();
  page = world.page;
  await world.openProfile(DECK_ENTRY, 'Other profile');
});

after(() => world.stop());

// Each case starts once the toast of the one before has gone.
async function noToast() {
  await eventually(async () => assert.equal(await world.toast().count(), 0), 8000);
}

async function toldAndKept() {
  await eventually(async () => assert.equal(await world.toast().textContent(), TOO_LARGE));
  assert.ok(readFileSync(settingsFile, 'utf8') === onDisk, 'the settings file changed');
}

test('the profile the deck shows', async () => {
  await noToast();
  await page.getByRole('button', { name: 'Show on the deck', exact: true }).click();
  await toldAndKept();
  assert.equal(await page.getByRole('button', { name: 'Show on the deck', exact: true }).count(), 1);
});

test('the brightness', async () => {
  await noToast();
  const slider = page.getByRole('slider', { name: 'Brightness' });
  assert.equal(await slider.inputValue(), '9');
  await slider.focus();
  await page.keyboard.press('ArrowRight');
  await toldAndKept();
  await eventually(async () => assert.equal(await slider.inputValue(), '9'));
});

test('the automatic updates', async () => {
  await noToast();
  const toggle = page.getByRole('switch', { name: 'Update automatically' });
  assert.ok(await toggle.isChecked());
  await toggle.click();
  await toldAndKept();
  await eventually(async () => assert.ok(await toggle.isChecked(), 'the switch shows a choice the program refused'));
});
