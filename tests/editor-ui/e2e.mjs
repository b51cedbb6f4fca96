// End-to-end tests of the editor page: Debian's Chromium, driven by playwright-core, against
// the editor test server (the real command table on loopback) with a simulated three-row
// deck, in a temporary home. Elements are found by role and accessible name.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, choose, emptyProfile, eventually, opts } from './harness.mjs';

const world = new EditorWorld({
  profiles: { 'E2E.json': emptyProfile('E2E') },
});
const { env, profilesDir, sent } = world;
const profileFile = join(profilesDir, 'E2E.json');
let page;

const slot = (n) => world.slot(n);
const entry = (label) => world.entry(label);
const menuItem = (name) => world.menuItem(name);
const toast = () => world.toast();
const profileText = () => readFileSync(profileFile, 'utf8');
const profileName = () => world.profileName();
const rail = () => world.rail();
const profilesOnDisk = () => world.profilesOnDisk();

before(async () => {
  await world.start();
  page = world.page;
  await world.openProfile(DECK_ENTRY, 'E2E');
});

after(() => world.stop());


test('opens on the simulated deck with its grid and library', async () => {
  assert.equal(await page.getByRole('button', { name: /^Key \d+ · row 3, column 6, screen only: / }).count(), 1);
  await page.getByRole('region', { name: 'Actions' }).getByRole('heading', { name: 'Actions' }).waitFor();
});

test('an action dragged from the library lands on a key, its picture and file follow', async () => {
  const pictures = slot(2).locator('img');
  const before = (await pictures.count()) ? await pictures.getAttribute('src') : null;
  await entry('Website').dragTo(slot(2));
  await eventually(async () => assert.match(await slot(2).getAttribute('aria-label'), /: Website$/));
  await eventually(async () => assert.notEqual(await slot(2).locator('img').getAttribute('src'), before));
  await eventually(() => assert.match(profileText(), /"url": "https:\/\/"/));
});

test('a title typed in the inspector is saved on its own', async () => {
  await slot(2).click();
  await page.getByRole('complementary', { name: 'Key settings' }).getByRole('textbox', { name: 'Title' }).fill('Docs');
  await eventually(() => assert.match(profileText(), /"title": "Docs"/));
  await eventually(async () => assert.match(await slot(2).getAttribute('aria-label'), /: Docs$/));
});

test('copy and paste through the key menu, then swap by dragging', async () => {
  await slot(2).click({ button: 'right' });
  await menuItem('Copy').click();
  await slot(3).click({ button: 'right' });
  await menuItem('Paste').click();
  await eventually(async () => assert.match(await slot(3).getAttribute('aria-label'), /: Docs$/));

  await entry('Mic mute').dragTo(slot(4));
  await eventually(async () => assert.match(await slot(4).getAttribute('aria-label'), /: Mic mute$/));
  await slot(4).dragTo(slot(3));
  await eventually(async () => {
    assert.match(await slot(3).getAttribute('aria-label'), /: Mic mute$/);
    assert.match(await slot(4).getAttribute('aria-label'), /: Docs$/);
  });
});

test('refuses actions a slot cannot take', async () => {
  const screenOnly = page.getByRole('button', { name: /, screen only: / }).first();
  await entry('Hotkey').dragTo(screenOnly);
  await eventually(async () => assert.equal(
    await toast().textContent(),
    'That screen has no button under it. It can show a picture, a title or the page number.'));
  await entry('Push to talk').dragTo(screenOnly);
  await eventually(async () => assert.equal(
    await toast().textContent(),
    'That screen has no button under it. It can show a picture, a title or the page number.'));
  const chips = page.getByRole('group', { name: 'Show actions for' });
  await chips.getByRole('button', { name: 'Pages' }).click();
  await entry('Page number').dragTo(screenOnly);
  await chips.getByRole('button', { name: 'All' }).click();
  await eventually(async () => assert.match(await screenOnly.getAttribute('aria-label'), /: Page number$/));
});

test('the action picker in the inspector searches and gives the key an action', async () => {
  await slot(9).click();
  const inspector = page.getByRole('complementary', { name: 'Key settings' });
  await inspector.getByRole('button', { name: 'Action Nothing: picture and title only' }).click();
  await inspector.getByRole('searchbox', { name: 'Search action' }).fill('media key');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.match(await slot(9).getAttribute('aria-label'), /: Media key$/));
  await inspector.getByRole('button', { name: 'Action Media key' }).waitFor();
});

test('test press runs the action and shows it was pressed', async () => {
  await slot(2).click();
  const press = page.getByRole('complementary', { name: 'Key settings' }).getByRole('button', { name: 'Test press' });
  await press.click();
  await page.getByRole('button', { name: 'Pressed' }).waitFor();
  await eventually(() => assert.ok(sent.some((m) => m.cmd === 'test_action' && m.args.action.type === 'website')));
  await press.waitFor();
});

test('a live key is drawn again every 2 seconds', async () => {
  await entry('Clock').dragTo(slot(5));
  await eventually(async () => assert.match(await slot(5).getAttribute('aria-label'), /: Clock$/));
  const clockDraws = () => sent.filter((m) => m.cmd === 'render_key' && m.args.key.action?.type === 'clock').length;
  const start = clockDraws();
  await page.waitForTimeout(4500);
  assert.ok(clockDraws() - start >= 2, `clock drawn ${clockDraws() - start} times in 4.5 s`);
});

test('a profile changed on disk reloads the page and keeps an edit being made', async () => {
  const file = profileFile;
  const onDisk = JSON.parse(readFileSync(file, 'utf8'));
  onDisk.pages[0].keys['7'] = { title: 'From disk' };
  writeFileSync(file, JSON.stringify(onDisk, null, 2));
  await eventually(async () => assert.match(await slot(8).getAttribute('aria-label'), /: From disk$/), 10000);

  await slot(2).click();
  const title = page.getByRole('complementary', { name: 'Key settings' }).getByRole('textbox', { name: 'Title' });
  await title.fill('Typed');
  onDisk.pages[0].keys['8'] = { title: 'Also from disk' };
  writeFileSync(file, JSON.stringify(onDisk, null, 2));
  await eventually(() => assert.match(readFileSync(file, 'utf8'), /"title": "Typed"/), 10000);
  assert.equal(await title.inputValue(), 'Typed');
});

test('keeps a screenshot of the page with a key selected', async () => {
  await slot(2).click();
  const inspector = page.getByRole('complementary', { name: 'Key settings' });
  await inspector.getByRole('heading', { name: 'Typed' }).waitFor();
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await inspector.evaluate((el) => el.scrollTo(0, 0));
  await page.getByRole('main').evaluate((el) => el.scrollTo(0, 0));
  if (opts.artefacts) {
    mkdirSync(opts.artefacts, { recursive: true });
    await page.screenshot({ path: join(opts.artefacts, 'editor-three-rows-chromium.png'), fullPage: true });
  }
});

test('profiles are made, copied, renamed and deleted, each on disk', async () => {
  await rail().getByRole('button', { name: 'New profile', exact: true }).click();
  await eventually(() => assert.ok(profilesOnDisk().has('New profile')));
  // A page more than a new profile has, so that only a true copy of this one matches.
  await eventually(async () => assert.equal(await profileName().inputValue(), 'New profile'));
  const pages = (name) => profilesOnDisk().get(name)?.pages;
  const fresh = pages('New profile').length;
  await page.getByRole('button', { name: 'Add page' }).click();
  await eventually(() => assert.equal(pages('New profile').length, fresh + 1));
  await page.getByRole('button', { name: 'Duplicate', exact: true }).click();
  await eventually(() => assert.deepEqual(pages('New profile copy'), pages('New profile')));
  await eventually(async () => assert.equal(await profileName().inputValue(), 'New profile copy'));
  await profileName().fill('Renamed');
  await eventually(() => {
    const names = profilesOnDisk();
    assert.ok(names.has('Renamed') && !names.has('New profile copy'));
  });
  const del = page.getByRole('main').getByRole('button', { name: 'Delete', exact: true });
  await del.click();
  await page.getByRole('button', { name: 'Delete for good?' }).click();
  await eventually(() => assert.ok(!profilesOnDisk().has('Renamed')));
});

test('pages are added, renamed with their references, moved and deleted', async () => {
  await rail().getByRole('button', { name: /^E2E/ }).click();
  await eventually(async () => assert.equal(await profileName().inputValue(), 'E2E'));
  await page.getByRole('button', { name: 'Add page' }).click();
  await page.getByRole('tab', { name: 'Page 2' }).waitFor();
  await page.getByRole('tab', { name: 'Main' }).click();
  await page.getByRole('tab', { name: 'Page 2' }).dragTo(slot(14));
  await eventually(() => assert.match(profileText(), /"to": "Page 2"/));
  await page.getByRole('tab', { name: 'Page 2' }).dblclick();
  await page.getByRole('textbox', { name: 'Page name' }).fill('Intro');
  await page.keyboard.press('Enter');
  await eventually(() => {
    const text = profileText();
    assert.match(text, /"to": "Intro"/);
    // References follow the name; the key's title, text of its own, keeps "Page 2".
    assert.doesNotMatch(text, /"to": "Page 2"/);
    assert.deepEqual(JSON.parse(text).pages.map((p) => p.name), ['Main', 'Intro']);
  });
  await page.getByRole('tab', { name: 'Intro' }).click();
  await page.keyboard.press('Control+ArrowLeft');
  await eventually(() => assert.deepEqual(JSON.parse(profileText()).pages.map((p) => p.name), ['Intro', 'Main']));
  await page.getByRole('button', { name: 'Delete page' }).click();
  await eventually(() => assert.deepEqual(JSON.parse(profileText()).pages.map((p) => p.name), ['Main']));
  assert.match(profileText(), /"to": "Intro"/);
});

test('every kind of trigger can be added', async () => {
  await page.getByText(/^Triggers/).click();
  const kinds = [
    ['At a time of day', { on: 'time', at: '09:00' }],
    ['When the deck plugs in or shows this profile', { on: 'shown' }],
    ['When OBS starts recording', { on: 'obs', event: 'recordingStarted' }],
    ['When OBS stops recording', { on: 'obs', event: 'recordingStopped' }],
    ['When OBS goes live', { on: 'obs', event: 'streamStarted' }],
    ['When OBS stops streaming', { on: 'obs', event: 'streamStopped' }],
    ['When OBS puts a scene on air', { on: 'obs', event: 'sceneChanged' }],
  ];
  for (const [i, [label]] of kinds.entries()) {
    await page.getByRole('button', { name: 'Add trigger' }).click();
    await choose(page.getByRole('main'), `Trigger ${i + 1} when`, label);
  }
  await eventually(() => assert.deepEqual(JSON.parse(profileText()).triggers.map((t) => t.when), kinds.map(([, w]) => w)));
  for (let i = kinds.length; i > 0; i--) await page.getByRole('button', { name: `Remove trigger ${i}` }).click();
  await eventually(() => assert.equal(JSON.parse(profileText()).triggers, undefined));
});

test('a theme is copied, edited and deleted', async () => {
  await page.getByRole('button', { name: 'New theme' }).click();
  const editor = page.getByRole('complementary', { name: 'Theme' });
  await editor.getByRole('heading', { name: /copy$/ }).waitFor();
  await editor.getByRole('button', { name: 'Background #17304D' }).click();
  const packs = join(env.XDG_CONFIG_HOME, 'Corvanel', 'packs');
  const packTexts = () => readdirSync(packs, { withFileTypes: true }).filter((d) => d.isDirectory())
    .map((d) => { try { return readFileSync(join(packs, d.name, 'pack.json'), 'utf8'); } catch { return ''; } });
  await eventually(() => assert.ok(packTexts().some((t) => /#17304D/i.test(t))));
  // A refused rename shows why and keeps the typed name; Escape puts the saved one back.
  const nameField = editor.getByRole('textbox', { name: 'Name' });
  const saved = await nameField.inputValue();
  await nameField.fill('Light');
  await nameField.press('Enter');
  await toast().filter({ hasText: 'Dark, Light, Auto and Plain are taken; pick another name' }).waitFor();
  assert.equal(await nameField.inputValue(), 'Light');
  await nameField.focus();
  await nameField.press('Escape');
  assert.equal(await nameField.inputValue(), saved);
  await editor.getByRole('button', { name: 'Delete theme' }).click();
  await editor.getByRole('button', { name: 'Delete for good?' }).click();
  await page.getByRole('complementary', { name: 'Key settings' }).waitFor();
  await eventually(() => assert.ok(!packTexts().some((t) => /#17304D/i.test(t))));
});

test('the profile menu shows, copies and deletes a profile that is not open, and other known decks are listed apart', async () => {
  await world.openProfile(DECK_ENTRY, 'E2E');
  await rail().getByRole('button', { name: 'New profile', exact: true }).click();
  // The earlier cases may have left a "New profile": this one takes the next free name.
  const fresh = await eventually(async () => {
    const name = await profileName().inputValue();
    assert.match(name, /^New profile/);
    assert.ok(profilesOnDisk().has(name));
    return name;
  });
  // A profile's rail entry: its name, then its page count.
  const item = (name) => rail().getByRole('button', { name: new RegExp(`^${name}\\s*\\d+ pages?`) });
  const menuOf = (name) => item(name).click({ button: 'right' });
  const settings = () => JSON.parse(readFileSync(join(world.dataDir, 'settings.json'), 'utf8'));

  // E2E is on the deck: its menu can't show it again, the new profile's can.
  await menuOf('E2E');
  assert.ok(await menuItem('Show on the deck').isDisabled());
  // The menu hears keys once it has drawn; it covers the next entry until it is closed.
  await eventually(async () => {
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached', timeout: 500 });
  });
  await menuOf(fresh);
  await menuItem('Show on the deck').click();
  await eventually(() => assert.equal(settings().active?.[DECK_MODEL], fresh));
  await rail().getByRole('button', { name: new RegExp(`^${fresh}\\s*\\d+ pages? · on the deck$`) }).waitFor();

  await menuOf('E2E');
  await menuItem('Duplicate').click();
  await eventually(() => assert.deepEqual(profilesOnDisk().get('E2E copy')?.pages, profilesOnDisk().get('E2E').pages));
  await eventually(async () => assert.equal(await profileName().inputValue(), 'E2E copy'));
  await item(fresh).click();
  await eventually(async () => assert.equal(await profileName().inputValue(), fresh));

  // Deleting another profile from the menu leaves the open one open and on disk.
  await menuOf('E2E copy');
  await menuItem('Delete…').click();
  await menuItem('Delete for good?').click();
  await eventually(() => assert.ok(!profilesOnDisk().has('E2E copy')));
  await item('E2E copy').waitFor({ state: 'detached' });
  assert.equal(await profileName().inputValue(), fresh);
  assert.ok(profilesOnDisk().has(fresh) && profilesOnDisk().has('E2E'));

  // A model with neither a deck plugged in nor a profile sits under "Other decks Corvanel knows".
  await rail().getByText('Other decks Corvanel knows').click();
  await rail().getByRole('button', { name: /^AKP03-type deck\s*Not plugged in$/ }).click();
  await rail().getByText('No profiles for this deck yet.').waitFor();
  await world.openProfile(DECK_ENTRY, 'E2E');
});
