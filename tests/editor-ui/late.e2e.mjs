// End-to-end: keys that reach the page late, after clicks that overtook them. Typed at machine
// speed before four profile switches 0.2 s apart, every one of them is in the profile it was
// typed in once the program is started again, also where that profile is opened again among
// the switches; and their save never writes over another writer's newer file, nor brings back
// a profile deleted meanwhile, and the page says what wasn't saved.

import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, EditorWorld, emptyProfile, eventually, keysOvertakenByClicks } from './harness.mjs';

const NAMES = ['One', 'Two', 'Three', 'Four', 'Five'];
const world = new EditorWorld({
  profiles: Object.fromEntries([['starter.json', emptyProfile('Starter')], ...NAMES.map((n) => [`${n.toLowerCase()}.json`, emptyProfile(n)])]),
});
let page;
/** "changed" from the program is held back from the page, here, while this is set. */
let held = null;
/** The page's end of its bridge. */
let toPage = null;

const fileOf = (name) => join(world.profilesDir, `${name.toLowerCase()}.json`);
const keyOnDisk = (name, pos) => world.profilesOnDisk().get(name)?.pages[0].keys?.[String(pos)];
const railEntry = (name) => world.rail().getByRole('button', { name: new RegExp(`^${name}\\b`) });
/** Waits until the page has no save on its way. */
const saved = () => eventually(() => assert.ok(![...world.waiting.values()].includes('save_profile'), 'a save is on its way'));

/** Selects key `pos` of the profile `name` and puts the focus in its title. */
async function titleOf(name, pos) {
  await world.openProfile(DECK_ENTRY, name);
  await world.slot(pos).click();
  const title = world.inspector().getByRole('textbox', { name: 'Title' });
  await title.click();
  return title;
}

before(async () => {
  await world.start();
  page = world.page;
  await page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    toPage = ws;
    ws.onMessage((message) => server.send(message));
    server.onMessage((message) => {
      const event = typeof message === 'string' && message.includes('"event"') ? JSON.parse(message).event : null;
      if (event === 'changed' && held !== null) held.push(message);
      else ws.send(message);
    });
  });
  await page.reload();
});

after(() => world.stop());

test('60 keys typed before four profile switches 0.2 s apart all stay in the profile they were typed in', async () => {
  const typed = [...'Sixty characters typed at machine speed, then switches: 0123'];
  assert.equal(typed.length, 60);
  const rounds = [
    { name: 'One', switches: ['Two', 'Three', 'Four', 'Five'] },
    // The profile typed in is opened again among the switches, twice.
    { name: 'Two', switches: ['One', 'Two', 'Three', 'Two'] },
  ];
  for (const { name, switches } of rounds) {
    await titleOf(name, 1);
    await keysOvertakenByClicks(page, switches.map(railEntry), typed);
    await eventually(async () => assert.equal(await world.profileName().inputValue(), switches.at(-1)));
    await eventually(() => assert.equal(keyOnDisk(name, 0)?.title, typed.join(''), name), 10000);
    await saved();
  }
  await world.restart();
  for (const { name } of rounds) {
    await world.openProfile(DECK_ENTRY, name);
    assert.equal(await world.slot(1).getAttribute('aria-label'), `Key 1 · row 1, column 1: ${typed.join('')}`);
  }
});

test('a late key is saved only over the file as the page last saw it: another writer\'s file stays whole, a deleted profile stays deleted', async () => {
  /** What the other writer does to the profile's file, and the text it leaves there (none: no file). */
  const cases = [
    {
      name: 'Three',
      what: 'another writer\'s newer file',
      meanwhile: (name) => {
        const text = JSON.stringify({ ...emptyProfile(name), pages: [{ name: 'Theirs', keys: {} }] });
        writeFileSync(fileOf(name), text);
        return text;
      },
    },
    {
      name: 'Four',
      what: 'the profile deleted',
      meanwhile: (name) => {
        rmSync(fileOf(name));
        return null;
      },
    },
  ];
  for (const { name, what, meanwhile } of cases) {
    const title = await titleOf(name, 3);
    await title.pressSequentially('ab');
    await eventually(() => assert.equal(keyOnDisk(name, 2)?.title, 'ab', what));
    await saved();
    // The program's "changed" after the other writer comes to the page only after the late keys.
    held = [];
    const from = world.sent.length;
    let theirs;
    await keysOvertakenByClicks(page, [railEntry('Five')], ['c', 'd'], {
      between: async () => {
        await eventually(async () => assert.equal(await world.profileName().inputValue(), 'Five'));
        theirs = meanwhile(name);
      },
    });
    // The late keys' saves have had their answers.
    await eventually(() => {
      const late = world.sent.slice(from).filter((c) => c.cmd === 'save_profile' && c.args.profile.pages[0].keys['2']?.title.startsWith('abc'));
      assert.ok(late.length > 0, `${what}: no late save`);
      assert.ok(late.every((c) => !world.waiting.has(c.id)), `${what}: a late save is on its way`);
    });
    for (const message of held.splice(0)) toPage.send(message);
    held = null;
    await saved();
    // The page says what wasn't saved, with the text typed.
    const told = page.getByRole('alert').filter({ hasText: `Your last change to ${name} ` });
    await eventually(async () => assert.match(await told.locator('span').first().textContent(),
      new RegExp(`^Your last change to ${name} wasn't saved \\(.+\\): “abcd” as the title of key 3 on page Main\\.`), what));
    // What was typed, whole, in a field of its own to copy from.
    await told.getByText('Show what you typed').click();
    assert.equal(await told.getByRole('textbox', { name: 'What you typed' }).inputValue(), 'abcd', what);
    await told.getByRole('button', { name: 'Dismiss' }).click();
    if (theirs === null) {
      assert.equal(world.profilesOnDisk().has(name), false, `${what}: the profile is back`);
      await eventually(async () => assert.equal(await railEntry(name).count(), 0, `${what}: still listed`));
    } else {
      assert.equal(world.profileText(`${name.toLowerCase()}.json`), theirs, what);
    }
  }
});
