// End-to-end: edits the program refuses to save, or would. A theme renamed while the page
// holds edits not yet saved leaves the profile on the theme's new name, the edits kept. A
// profile the program refuses to save as too large keeps its edits marked as not saved, its
// file untouched, until a save is made; every action that waits for the save says so, each
// time it is asked for, and a theme rename that waits leaves the Name field on the theme's
// name; shortened, it saves and the mark goes.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually } from './harness.mjs';

const world = new EditorWorld({
  profiles: {
    'big.json': { ...emptyProfile('Big'), pack: 'Sand' },
    'other.json': emptyProfile('Other'),
    'sea.json': { ...emptyProfile('Sea'), pack: 'Ocean' },
    'harbour.json': { ...emptyProfile('Harbour'), pack: 'Ocean' },
  },
});
let page;
/** What the page told the program of its edits not saved, in order. */
const toldUnsaved = () => world.sent.filter((c) => c.cmd === 'editor_unsaved').map((c) => c.args.text);
/** The program's "changed" and its answers to theme renames reach the page only once this is null again. */
let held = null;
let toPage = null;
/**
 * Big is as large as the program takes: a save of it with a key title of more than 100
 * characters is answered here as the program answers one past its bound, and never reaches it.
 */
const tooLarge = (call) => call.cmd === 'save_profile' && call.args.profile.name.trim() === 'Big'
  && call.args.profile.pages.some((p) => Object.values(p.keys ?? {}).some((k) => (k.title ?? '').length > 100));

before(async () => {
  for (const name of ['Ocean', 'Sand']) {
    const folder = join(world.dataDir, 'packs', name);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'pack.json'), JSON.stringify({ name, background: '#102030', icon: '#FFFFFF', text: '#FFFFFF' }));
  }
  await world.start();
  page = world.page;
  await page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    toPage = ws;
    const renames = new Set();
    ws.onMessage((message) => {
      const call = JSON.parse(message);
      if (call.cmd === 'save_theme') renames.add(call.id);
      if (tooLarge(call)) ws.send(JSON.stringify({ id: call.id, err: 'The profile Big is too large to save' }));
      else server.send(message);
    });
    server.onMessage((message) => {
      const reply = typeof message === 'string' ? JSON.parse(message) : null;
      if (held !== null && reply !== null && (reply.event === 'changed' || renames.has(reply.id))) held.push(message);
      else ws.send(message);
    });
  });
  await page.reload();
});

after(() => world.stop());

test('a theme renamed while an edit waits to be saved leaves the profile on the new name, the edit kept', async () => {
  await world.openProfile(DECK_ENTRY, 'Sea');
  await page.getByRole('button', { name: 'Edit theme' }).click();
  const name = page.getByRole('complementary', { name: 'Theme' }).getByRole('textbox', { name: 'Name' });
  held = [];
  await name.fill('Coral');
  await name.press('Enter');
  await eventually(() => assert.ok(world.sent.some((c) => c.cmd === 'save_theme' && c.args.theme.name === 'Coral')));
  await world.profileName().fill('Sea side');
  // Long enough for the edit to be reported and its autosave to come due.
  await page.waitForTimeout(1500);
  const release = held;
  held = null;
  for (const message of release) toPage.send(message);
  await eventually(() => {
    const sea = world.profilesOnDisk().get('Sea side');
    assert.ok(sea, 'the edit is on disk');
    assert.equal(sea.pack, 'Coral');
  }, 15000);
  await eventually(async () => assert.equal(await world.profileName().inputValue(), 'Sea side'));
});

test('a profile too large to save stays marked as not saved until it is shortened and saved; whatever waits for it says so each time', async () => {
  const mark = "The changes to Big aren't saved, because it's too large to save: remove pictures or text, or split it into profiles.";
  const banner = page.getByRole('status').filter({ hasText: "aren't saved" });
  const onDisk = world.profileText('big.json');
  // In a window as small as 1024 × 768 too, the banner leaves the profile's name in view.
  await page.setViewportSize({ width: 1024, height: 768 });
  await world.openProfile(DECK_ENTRY, 'Big');
  await world.slot(1).click();
  const title = world.inspector().getByRole('textbox', { name: 'Title' });
  await title.fill('y'.repeat(300));
  await banner.waitFor();
  await eventually(async () => assert.ok(await world.profileName().evaluate((field) => {
    const at = field.getBoundingClientRect();
    const band = document.querySelector('.banners').getBoundingClientRect();
    return band.height > 0 && at.top >= band.bottom && document.elementFromPoint(at.left + 10, at.top + at.height / 2) === field;
  }), "the profile's name is out of view"));
  assert.equal(await banner.locator('span').first().textContent(), mark);
  assert.match(await world.rail().getByRole('button', { name: /^Big/ }).textContent(), /changes not saved/);
  assert.equal(world.profileText('big.json'), onDisk);
  await eventually(() => assert.deepEqual(toldUnsaved(), [mark]));

  // Every action that needs the save says that it waits, each time it is asked for: a toast of
  // its own, even where the one before still shows the same words.
  const waits = "That can't be done until the changes to Big are saved, and it's too large to save: remove pictures or text, or split it into profiles.";
  const toldAnew = async (act) => {
    await world.toast().filter({ hasText: waits }).evaluateAll((shown) => shown.forEach((t) => t.setAttribute('data-seen', '')));
    await act();
    await page.locator('.toast:not([data-seen])').filter({ hasText: waits }).waitFor();
  };
  await toldAnew(() => world.rail().getByRole('button', { name: 'New profile' }).click());
  await toldAnew(() => world.rail().getByRole('button', { name: /^Other/ }).click());
  await toldAnew(() => world.rail().getByRole('button', { name: DECK_ENTRY }).first().click());
  assert.equal(await world.profileName().inputValue(), 'Big');
  assert.equal(await banner.count(), 1);

  // Its theme can't be renamed or deleted meanwhile (the profile would be written on it): each
  // is told, the Name field goes back to the name the theme keeps, and the theme stays.
  await page.getByRole('button', { name: 'Edit theme' }).click();
  const editor = page.getByRole('complementary', { name: 'Theme' });
  const name = editor.getByRole('textbox', { name: 'Name' });
  await name.fill('Dune');
  await toldAnew(() => name.press('Enter'));
  await eventually(async () => assert.equal(await name.inputValue(), 'Sand'));
  const remove = editor.getByRole('button', { name: 'Delete theme' });
  await remove.click();
  await toldAnew(() => editor.getByRole('button', { name: 'Delete for good?' }).click());
  await remove.click();
  await toldAnew(() => editor.getByRole('button', { name: 'Delete for good?' }).click());
  assert.equal(await editor.count(), 1);
  assert.ok(readdirSync(join(world.dataDir, 'packs')).includes('Sand'));
  assert.ok(!world.sent.some((c) => c.cmd === 'save_theme' && c.args.oldName === 'Sand'));
  assert.ok(!world.sent.some((c) => c.cmd === 'delete_theme'));
  await editor.getByRole('button', { name: 'Close the theme, back to key settings' }).click();

  // Shortened, it fits: saved, and the mark goes.
  await title.fill('y'.repeat(10));
  await banner.waitFor({ state: 'detached' });
  await eventually(() => assert.equal(JSON.parse(world.profileText('big.json')).pages[0].keys['0']?.title, 'y'.repeat(10)));
  assert.doesNotMatch(await world.rail().getByRole('button', { name: /^Big/ }).textContent(), /not saved/);
  assert.deepEqual(toldUnsaved(), [mark, null]);
  await page.setViewportSize({ width: 1400, height: 1300 });
});

test('a theme rename that a profile on it can\'t follow is refused: the page says so until it is made, and no profile names a theme that is gone', async () => {
  await world.openProfile(DECK_ENTRY, 'Sea side');
  // Harbour's file can't be written: a folder stands where its temporary file goes.
  const inTheWay = join(world.profilesDir, 'harbour.json.tmp');
  mkdirSync(join(inTheWay, 'x'), { recursive: true });
  const themes = () => readdirSync(join(world.dataDir, 'packs'), { withFileTypes: true }).filter((e) => e.isDirectory())
    .map((e) => JSON.parse(readFileSync(join(world.dataDir, 'packs', e.name, 'pack.json'), 'utf8')).name).sort();
  // An edit not saved yet when the rename comes: it is saved first, on the theme as it is.
  await world.profileName().fill('Sea view');
  await page.getByRole('button', { name: 'Edit theme' }).click();
  const editor = page.getByRole('complementary', { name: 'Theme' });
  const name = editor.getByRole('textbox', { name: 'Name' });
  await name.fill('Reef');
  await name.press('Enter');
  const report = editor.getByText(/^The theme Coral keeps its name, because /);
  await report.waitFor();
  assert.match(await report.textContent(),
    /^The theme Coral keeps its name, because the profile Harbour on it couldn't be saved: Couldn't save .*harbour\.json: /);
  // Past the toast's time.
  await world.toast().waitFor({ state: 'detached', timeout: 10000 });
  // The reloads that follow the saves leave the report where it is.
  assert.equal(await report.count(), 1);
  assert.deepEqual(themes(), ['Coral', 'Sand']);
  const onDisk = world.profilesOnDisk();
  assert.deepEqual([onDisk.get('Sea view')?.pack, onDisk.get('Harbour')?.pack], ['Coral', 'Coral']);

  // Once Harbour can be written, the rename goes through, and the report goes with it.
  rmSync(inTheWay, { recursive: true });
  await name.focus();
  await name.press('Enter');
  await report.waitFor({ state: 'detached' });
  assert.deepEqual(themes(), ['Reef', 'Sand']);
  await eventually(() => {
    const now = world.profilesOnDisk();
    assert.deepEqual([now.get('Sea view')?.pack, now.get('Harbour')?.pack], ['Reef', 'Reef']);
  });
});
