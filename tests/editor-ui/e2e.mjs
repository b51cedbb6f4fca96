// End-to-end tests of the editor page: Debian's Chromium, driven by playwright-core, against
// the editor test server (the real command table on loopback) with a simulated three-row
// deck, in a temporary home. Elements are found by role and accessible name.
//
//   node e2e.mjs --server <corvanel-editor-testserver> --chromium /usr/bin/chromium --artefacts <dir>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const { values: opts } = parseArgs({
  options: { server: { type: 'string' }, chromium: { type: 'string' }, artefacts: { type: 'string' } },
});
const DECK_MODEL = 'ajazz-akp153e-rev2';

const home = mkdtempSync(join(tmpdir(), 'corvanel-e2e-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_STATE_HOME: join(home, 'state'),
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CACHE_HOME: join(home, 'cache'),
  CORVANEL_SIMULATED_DECKS: DECK_MODEL,
};
const dataDir = join(env.XDG_CONFIG_HOME, 'Corvanel');
const profilesDir = join(dataDir, 'profiles');
const profileFile = join(profilesDir, 'E2E.json');

let server;
let browser;
let page;
/** Commands the page sent, in order, read off its WebSocket. */
const sent = [];

function startServer() {
  return new Promise((resolve, reject) => {
    // Standard input stays open: the server ends when it closes.
    server = spawn(opts.server, ['--data', dataDir, '--decks', DECK_MODEL], {
      env,
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^ready (\d+) (\S+)$/m.exec(out);
      if (m) resolve({ port: Number(m[1]), token: m[2] });
    });
    server.on('exit', (code) => reject(new Error(`the test server ended with ${code} before it was ready`)));
  });
}

const slot = (n) => page.getByRole('button', { name: new RegExp(`^Key ${n} · `) });
const entry = (label) => page.getByRole('region', { name: 'Actions' }).getByRole('button', { name: label, exact: true });
const menuItem = (name) => page.getByRole('menu').getByRole('menuitem', { name });
const toast = () => page.getByRole('alert');
const profileText = () => readFileSync(profileFile, 'utf8');
const profileName = () => page.getByRole('textbox', { name: 'Profile name' });
const rail = () => page.getByRole('navigation', { name: 'Decks and profiles' });
const inspector = () => page.getByRole('complementary', { name: 'Key settings' });
/** The profile files on disk, by the name they hold. */
function profilesOnDisk() {
  const out = new Map();
  for (const f of readdirSync(profilesDir)) {
    if (!f.endsWith('.json')) continue;
    try {
      const p = JSON.parse(readFileSync(join(profilesDir, f), 'utf8'));
      out.set(p.name, p);
    } catch { /* a file being replaced */ }
  }
  return out;
}
/** Chooses in the list picker labelled `label`, through its search box when it has one. */
async function choose(scope, label, option) {
  await scope.getByRole('button', { name: new RegExp(`^${label}`) }).click();
  const search = scope.getByRole('searchbox', { name: `Search ${label.toLowerCase()}`, exact: true });
  if (await search.count()) await search.fill(option);
  await scope.getByRole('option', { name: option, exact: true }).first().click();
}

async function eventually(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

before(async () => {
  mkdirSync(profilesDir, { recursive: true });
  writeFileSync(profileFile, JSON.stringify({ name: 'E2E', device: DECK_MODEL, pages: [{ name: 'Main', keys: {} }] }));
  const { port, token } = await startServer();
  browser = await chromium.launch({ executablePath: opts.chromium, args: ['--no-sandbox'] });
  // Tall enough that the deck and the library entries the cases drag are in view together: a
  // synthetic drag that has to scroll its container between source and target never starts.
  page = await browser.newPage({ viewport: { width: 1400, height: 1300 } });
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    try {
      sent.push(JSON.parse(f.payload));
    } catch { /* binary frames are replies, never calls */ }
  }));
  await page.goto(`http://127.0.0.1:${port}/?token=${token}`);
  const rail = page.getByRole('navigation', { name: 'Decks and profiles' });
  await rail.getByRole('button', { name: /AKP153(?!.*older firmware)/ }).first().click();
  await rail.getByRole('button', { name: 'E2E' }).click();
  await eventually(async () => assert.equal(await profileName().inputValue(), 'E2E'));
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
});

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
  await page.getByRole('button', { name: 'Duplicate', exact: true }).click();
  await eventually(() => assert.ok(profilesOnDisk().has('New profile copy')));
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
  await editor.getByRole('button', { name: 'Delete theme' }).click();
  await editor.getByRole('button', { name: 'Delete for good?' }).click();
  await page.getByRole('complementary', { name: 'Key settings' }).waitFor();
  await eventually(() => assert.ok(!packTexts().some((t) => /#17304D/i.test(t))));
});

test('action forms save what they are given', async () => {
  const key = (n) => JSON.parse(profileText()).pages[0].keys[String(n - 1)];
  await slot(13).click();
  await choose(inspector(), 'Action', 'Hotkey');
  const box = inspector().getByRole('textbox', { name: 'Key: click here and press it' });
  await box.click();
  await page.keyboard.press('Control+Shift+K');
  await eventually(() => assert.deepEqual(key(13).action, { type: 'hotkey', chords: [['Ctrl', 'Shift', 'K']] }));

  await choose(inspector(), 'Action', 'Website');
  await inspector().getByRole('textbox', { name: 'Address' }).fill('example .com');
  await inspector().getByText('Start with https:// and use no spaces or commas.').waitFor();
  await eventually(() => assert.equal(key(13).action.url, 'example .com'));

  await choose(inspector(), 'Action', 'Voicemeeter');
  await choose(inspector(), 'A press', 'Sends it to A1, or stops');
  await choose(inspector(), 'Strip or bus', 'Bus 1');
  await eventually(() => assert.deepEqual([key(13).action.target, key(13).action.control], ['Bus[0]', 'Mute']));

  await choose(inspector(), 'Action', 'Multi-action');
  await inspector().getByRole('button', { name: 'Add wait' }).click();
  await inspector().getByRole('button', { name: 'Add step' }).click();
  await inspector().getByRole('button', { name: 'Move step 2 up' }).click();
  await eventually(() => assert.deepEqual(key(13).action.steps.map((s) => s.type), ['hotkey', 'wait']));

  await choose(inspector(), 'Action', 'Play sound');
  await inspector().getByRole('checkbox', { name: 'Turn other apps down while it plays' }).check();
  await eventually(() => assert.equal(key(13).action.duck, 30));
});
