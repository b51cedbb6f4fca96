// End-to-end tests of the editor page's OBS parts against a fake OBS WebSocket 5 server that
// the test server runs as OBS on this computer (--fake-obs): what a new OBS key first says of
// its connection, the OBS page built from its catalogue, and a connection to OBS on another
// computer added and removed through the OBS connection form, which takes the focus and
// answers Enter and Escape, also while the keyring waits to be unlocked or doesn't answer. The
// profile, the settings and every other file on disk are checked.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, EditorWorld, choose, emptyProfile, eventually } from './harness.mjs';

const world = new EditorWorld({
  serverArgs: ['--fake-obs'],
  profiles: { 'E2E.json': emptyProfile('E2E') },
});
let page;
let fakeObs;
const profile = () => JSON.parse(world.profileText('E2E.json'));

before(async () => {
  await world.start();
  page = world.page;
  fakeObs = JSON.parse(await world.control('obs'));
  await world.openProfile(DECK_ENTRY, 'E2E');
});

after(() => world.stop());

// One key as a short text: what it does, with the input or page it names.
function describeKey(key) {
  const a = key?.action;
  if (!a) return '';
  if (a.type === 'page') return `${key.title} → ${a.to}`;
  if (a.type !== 'obs') return a.type;
  assert.equal(a.on, undefined, 'the OBS page acts on OBS on this computer');
  if (a.do === 'scene') return `scene #${a.slot}`;
  if (a.do === 'mute') return `mute ${a.input.name}`;
  if (a.do === 'stats') return `stats ${a.metric}`;
  return a.do;
}

test('a new OBS key\'s connection is looked for at once, never said to wait for a key', async () => {
  // Every text a status line shows from here on: the frame's banner and the form's line.
  await page.evaluate(() => {
    window.shownStatuses = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[role="status"]')) window.shownStatuses.push(el.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const inspector = world.inspector();
  await page.getByRole('tab', { name: 'Main' }).click();
  await world.slot(1).click();
  await choose(inspector, 'Action', 'OBS record');
  await eventually(() => inspector.getByRole('status').locator('.dot.on').waitFor({ timeout: 500 }), 15000);
  const shown = await page.evaluate(() => window.shownStatuses);
  assert.ok(shown.length > 0);
  assert.ok(!shown.some((text) => text.includes('Connects when a key uses this OBS')), shown.join('\n'));
});

test('"+ OBS page" builds a page from the OBS catalogue', async () => {
  await page.getByRole('button', { name: '+ OBS page' }).click();
  await page.getByRole('tab', { name: 'OBS', selected: true }).waitFor({ timeout: 15000 });
  const obsPage = await eventually(() => {
    const found = profile().pages.find((p) => p.name === 'OBS');
    assert.ok(found);
    return found;
  });
  // Fifteen key places: seven scenes by place, then all eight controls in their order; the
  // three screens without buttons show statistics.
  const byPosition = Object.fromEntries(Object.entries(obsPage.keys).map(([pos, key]) => [pos, describeKey(key)]));
  assert.deepEqual(byPosition, {
    0: 'scene #1', 1: 'scene #2', 2: 'scene #3', 3: 'scene #4', 4: 'scene #5', 6: 'scene #6', 7: 'scene #7',
    8: 'mute Mic', 9: 'mute Clip', 10: 'Back → previous', 12: 'record', 13: 'stream', 14: 'replayBuffer',
    15: 'studioMode', 16: 'virtualCam',
    5: 'stats fps', 11: 'stats dropped', 17: 'stats cpu',
  });
  assert.equal(obsPage.keys['8'].action.input.uuid, '33333333-3333-4333-8333-333333333333');
});

test('OBS on another computer is added through the form, its password kept out of every file, and removed', async () => {
  const inspector = world.inspector();
  await page.getByRole('tab', { name: 'Main' }).click();
  await world.slot(1).click();
  await choose(inspector, 'Action', 'OBS record');
  await choose(inspector, 'OBS', 'Add OBS on another PC…');
  const form = inspector.getByRole('group', { name: 'OBS on another PC' });
  await form.getByRole('textbox', { name: 'Name, e.g. Stream PC' }).fill(' Stream PC ');
  await form.getByRole('textbox', { name: 'Address, e.g. 192.168.1.20' }).fill('127.0.0.1');
  const port = form.getByRole('spinbutton', { name: 'Port' });
  await port.fill('');
  await port.press('Tab');
  assert.equal(await port.inputValue(), '4455');
  await port.fill(String(fakeObs.port));
  // The OBS status poll redraws the form while the port is still being typed: it stays.
  const polls = () => world.sent.filter((m) => m.cmd === 'obs_info').length;
  const before = polls();
  await eventually(() => assert.ok(polls() > before));
  await page.waitForTimeout(300);
  assert.equal(await port.inputValue(), String(fakeObs.port));
  await port.press('Tab');
  await form.getByLabel('Password').fill(fakeObs.password);
  // The keyring's unlock prompt is open: the form says what it waits for, and is answered
  // once the keyring is unlocked.
  const keyringWaits = "Your desktop's keyring is waiting to be unlocked. Unlock it to go on.";
  await world.control('keyring', 'locked');
  await form.getByRole('button', { name: 'Add' }).click();
  await form.getByRole('status').filter({ hasText: keyringWaits }).waitFor({ timeout: 5000 });
  await world.control('keyring', 'unlocked');
  await form.waitFor({ state: 'detached' });

  await eventually(() => assert.equal(profile().pages[0].keys['0'].action.on, 'Stream PC'));
  const settings = () => JSON.parse(readFileSync(join(world.dataDir, 'settings.json'), 'utf8'));
  assert.deepEqual(settings().obs, [{ name: 'Stream PC', host: '127.0.0.1', port: fakeObs.port }]);
  // The fake OBS asks for the password: being connected shows the program kept it.
  await eventually(() => inspector.getByRole('status').locator('.dot.on').waitFor({ timeout: 500 }), 15000);
  const files = (dir) => readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile()).map((e) => join(e.parentPath ?? e.path, e.name));
  for (const file of files(world.home)) {
    // OBS's own WebSocket settings, which the fake wrote for OBS on this computer, hold it by design.
    if (file.includes(join('obs-studio', 'plugin_config'))) continue;
    assert.ok(!readFileSync(file).includes(fakeObs.password), `the password is in ${file}`);
  }

  await world.control('keyring', 'locked');
  await inspector.getByRole('button', { name: 'Forget this PC' }).click();
  await inspector.getByRole('button', { name: 'Forget Stream PC for every key?' }).click();
  const forgetting = inspector.getByRole('status').filter({ hasText: keyringWaits });
  await forgetting.waitFor({ timeout: 5000 });
  await world.control('keyring', 'unlocked');
  await forgetting.waitFor({ state: 'detached' });
  await eventually(() => assert.deepEqual(settings().obs ?? [], []));
  await eventually(() => assert.equal(profile().pages[0].keys['0'].action.on, undefined));
});

test('the OBS action forms choose scenes, sources, inputs, filters and hotkeys from what OBS lists', async (t) => {
  const inspector = world.inspector();
  await page.getByRole('tab', { name: 'Main' }).click();
  await page.getByRole('tab', { name: 'Main', selected: true }).waitFor();
  const live = { name: 'Live', uuid: '11111111-1111-4111-8111-111111111111' };
  // Each row on a key of its own (key 6 is a screen with no button): the pickers chosen in
  // order, and the fields the saved action then holds.
  const rows = [
    { slot: 2, entry: 'OBS scene', picks: [['Scene', 'Live']], file: { do: 'scene', scene: live, slot: undefined } },
    { slot: 3, entry: 'Show or hide source', picks: [['Scene', 'Live'], ['Source', 'Logo']],
      file: { do: 'source', scene: live, item: 2, name: 'Logo' } },
    { slot: 4, entry: 'OBS audio mute', picks: [['Audio input', 'Mic']],
      file: { do: 'mute', input: { name: 'Mic', uuid: '33333333-3333-4333-8333-333333333333' } } },
    { slot: 5, entry: 'Filter on or off', picks: [['Scene or source', 'Mic'], ['Filter', 'Noise']],
      file: { do: 'filter', source: 'Mic', filter: 'Noise' } },
    { slot: 7, entry: 'Media source', picks: [['Media source', 'Clip']],
      file: { do: 'media', input: { name: 'Clip', uuid: '44444444-4444-4444-8444-444444444444' } } },
    { slot: 8, entry: 'OBS hotkey', picks: [['Hotkey', 'OBSBasic.Screenshot']], file: { do: 'hotkey', name: 'OBSBasic.Screenshot' } },
    { slot: 9, entry: 'Screenshot', picks: [['Of', 'Camera']], file: { do: 'screenshot', source: 'Camera' } },
  ];
  for (const row of rows) {
    await t.test(row.entry, async () => {
      await world.slot(row.slot).click();
      await page.getByRole('button', { name: new RegExp(`^Key ${row.slot} · `), pressed: true }).waitFor();
      await choose(inspector, 'Action', row.entry);
      for (const [label, option] of row.picks) await eventually(() => choose(inspector, label, option), 15000);
      await eventually(() => {
        const action = profile().pages[0].keys[String(row.slot - 1)]?.action ?? {};
        const held = Object.fromEntries(Object.keys(row.file).map((field) => [field, action[field]]));
        assert.deepEqual({ type: action.type, ...held }, { type: 'obs', ...row.file });
      });
    });
  }
  // The polls name the catalog the page holds, so the answers leave it out from then on,
  // and the pickers go on offering what OBS lists.
  const named = () => world.sent.filter((m) => m.cmd === 'obs_info' && m.args?.catalog > 0).length;
  const polled = named();
  await eventually(() => assert.ok(named() >= polled + 2), 15000);
  await world.slot(2).click();
  await page.getByRole('button', { name: /^Key 2 · /, pressed: true }).waitFor();
  await eventually(() => choose(inspector, 'Scene', 'Live'), 15000);
});

test('"+ OBS page" waits for OBS on this computer while the page shows keys of a connected other one', async () => {
  // The page's bridge is routed so that OBS on this computer answers as not running, while OBS
  // on another PC (the same fake) stays connected; the routing sees every obs_info answer.
  let localOff = false;
  const answered = [];
  await world.routeAnswers('obs_info', (reply, call, send) => {
    const on = call.args.on;
    if (localOff && on === '') return send(JSON.stringify({ id: reply.id, ok: { connected: false, status: "OBS isn't running" } }));
    answered.push({ on, connected: reply.ok?.connected === true });
    send();
  });
  await page.reload();
  await world.openProfile(DECK_ENTRY, 'E2E');

  // The first key of Main acts on OBS on another PC, which the page then watches.
  const inspector = world.inspector();
  await page.getByRole('tab', { name: 'Main' }).click();
  await world.slot(1).click();
  await choose(inspector, 'OBS', 'Add OBS on another PC…');
  const form = inspector.getByRole('group', { name: 'OBS on another PC' });
  await form.getByRole('textbox', { name: 'Name, e.g. Stream PC' }).fill('Stream PC');
  await form.getByRole('textbox', { name: 'Address, e.g. 192.168.1.20' }).fill('127.0.0.1');
  await form.getByRole('spinbutton', { name: 'Port' }).fill(String(fakeObs.port));
  await form.getByLabel('Password').fill(fakeObs.password);
  await form.getByRole('button', { name: 'Add' }).click();
  await eventually(() => inspector.getByRole('status').locator('.dot.on').waitFor({ timeout: 500 }), 15000);
  // Leaving the page and coming back makes the frame ask at once, and hear it connected.
  await page.getByRole('tab', { name: 'OBS', exact: true }).click();
  const seen = answered.length;
  await page.getByRole('tab', { name: 'Main' }).click();
  await eventually(() => assert.ok(answered.slice(seen).some((a) => a.on === 'Stream PC' && a.connected)));

  localOff = true;
  const pages = profile().pages.length;
  await page.getByRole('button', { name: '+ OBS page' }).click();
  const banner = page.getByRole('status').filter({ hasText: 'The OBS page is made from your OBS scenes and audio, so OBS needs to be running.' });
  await banner.waitFor();
  await page.waitForTimeout(500);
  assert.equal(await page.getByRole('tab', { name: /^OBS \d/ }).count(), 0);
  assert.equal(profile().pages.length, pages);
  await banner.getByRole('button', { name: 'Cancel' }).click();
  await banner.waitFor({ state: 'detached' });
});

test('the OBS connection form takes the focus in its first field, goes on Escape and adds on Enter', async () => {
  const inspector = world.inspector();
  await page.getByRole('tab', { name: 'Main' }).click();
  await world.slot(10).click();
  await choose(inspector, 'Action', 'OBS record');
  const picker = inspector.getByRole('button', { name: /^OBS/ }).first();
  const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
  const form = inspector.getByRole('group', { name: 'OBS on another PC' });
  const name = form.getByRole('textbox', { name: 'Name, e.g. Stream PC' });

  await choose(inspector, 'OBS', 'Add OBS on another PC…');
  await eventually(async () => assert.ok(await focused(name), 'the name field has the focus'));
  await page.keyboard.type('Studio PC');
  await page.keyboard.press('Escape');
  await form.waitFor({ state: 'detached' });
  assert.ok(await focused(picker), 'the focus is back on the picker');
  assert.ok(!world.sent.some((m) => m.cmd === 'obs_add' && m.args.name === 'Studio PC'), 'nothing added');

  await choose(inspector, 'OBS', 'Add OBS on another PC…');
  await eventually(async () => assert.ok(await focused(name), 'the name field has the focus again'));
  await page.keyboard.type('Studio PC');
  await page.keyboard.press('Tab');
  await page.keyboard.type('127.0.0.1');
  await form.getByRole('spinbutton', { name: 'Port' }).fill(String(fakeObs.port));
  await form.getByLabel('Password').fill(fakeObs.password);
  // A keyring that takes the call and doesn't answer is told as such, never as locked; once
  // it has given up, the page says the password is kept only until Corvanel quits.
  await world.control('keyring', 'silent');
  await page.keyboard.press('Enter');
  await form.getByRole('status').filter({ hasText: "Your desktop's keyring isn't answering. Corvanel is still waiting for it." })
    .waitFor({ timeout: 5000 });
  assert.equal(await form.getByText('waiting to be unlocked').count(), 0);
  await world.control('keyring', 'unlocked');
  await form.waitFor({ state: 'detached' });
  const thisRunOnly = "The keyring didn't answer, so the password of OBS Studio PC is kept only until Corvanel quits.";
  const toast = page.getByRole('alert').filter({ hasText: thisRunOnly });
  await toast.waitFor();
  await eventually(() => assert.equal(profile().pages[0].keys['9'].action.on, 'Studio PC'));
  // Once the toast has gone, the connection still says so.
  await toast.waitFor({ state: 'detached', timeout: 10000 });
  await inspector.getByRole('note').filter({ hasText: thisRunOnly }).waitFor();
});
