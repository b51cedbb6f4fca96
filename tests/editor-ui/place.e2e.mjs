// End-to-end: the editor's start and its place. The frame shows only once the deck's profile
// is open; a page loaded afresh (as a new editor process loads it) opens on the deck,
// profile, page and key the user left, which the program kept; a hidden window draws no
// live key and asks OBS nothing until it is shown again.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually } from './harness.mjs';

const CLOCK = { action: { type: 'clock', label: '', twelveHour: false } };
const OBS_SCENE = { action: { type: 'obs', do: 'scene', scene: { name: '', uuid: '' } } };
const world = new EditorWorld({
  profiles: {
    'starter.json': emptyProfile('Starter'),
    'pages.json': {
      name: 'Pages', device: DECK_MODEL,
      pages: [{ name: 'One', keys: {} }, { name: 'Two', keys: {} }, { name: 'Three', keys: { 3: { title: 'Here' } } }],
    },
    'live.json': { name: 'Live', device: DECK_MODEL, pages: [{ name: 'Main', keys: { 0: CLOCK, 1: OBS_SCENE } }] },
  },
});
let page;
const told = () => world.sent.filter((m) => m.cmd === 'editor_place' && 'place' in m.args).map((m) => m.args.place);
const count = (cmd) => world.sent.filter((m) => m.cmd === cmd).length;

function showWindow(shown) {
  return page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, !shown);
}

before(async () => {
  await world.start();
  page = world.page;
  world.page.setDefaultTimeout(10_000);
});

after(() => world.stop());

test('a page loaded afresh opens on the deck, profile, page and key left', async () => {
  await world.openProfile(DECK_ENTRY, 'Pages');
  await page.getByRole('tab', { name: 'Three', exact: true }).click();
  await world.slot(4).click();
  await world.page.getByRole('button', { name: /^Key 4 · /, pressed: true }).waitFor();
  await eventually(() => assert.deepEqual(told().at(-1), { deck: DECK_MODEL, profile: 'Pages', page: 2, key: 3 }));

  await page.reload();
  await eventually(async () => assert.equal(await world.profileName().inputValue(), 'Pages'));
  await page.getByRole('tab', { name: 'Three', exact: true, selected: true }).waitFor();
  await world.page.getByRole('button', { name: /^Key 4 · /, pressed: true }).waitFor();
  assert.equal(await world.inspector().getByRole('textbox', { name: 'Title' }).inputValue(), 'Here');
});

test('a hidden window draws no live key and asks OBS nothing, and goes on when shown', async () => {
  await world.openProfile(DECK_ENTRY, 'Live');
  const clockDraws = () => world.sent.filter((m) => m.cmd === 'render_key' && m.args.key.action?.type === 'clock').length;
  await eventually(() => assert.ok(clockDraws() >= 2 && count('obs_info') >= 2), 10000);
  await showWindow(false);
  // A call already on its way when the window hid is let through.
  await page.waitForTimeout(500);
  const [draws, asks] = [clockDraws(), count('obs_info')];
  await page.waitForTimeout(6500);
  assert.deepEqual([clockDraws() - draws, count('obs_info') - asks], [0, 0], 'nothing asked while hidden');
  await showWindow(true);
  await eventually(() => assert.ok(clockDraws() >= draws + 2 && count('obs_info') >= asks + 2), 10000);
});

// Last: the answers to `profile` come late from here on.
test('the page shows "Starting…" until the deck\'s profile is open, never the empty state', async () => {
  await world.routeAnswers('profile', (reply, call, send) => setTimeout(() => send(), 1500));
  await page.reload();
  const seen = new Set();
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    const text = await page.locator('#root').innerText().catch(() => '');
    if (/Starting…/.test(text)) seen.add('starting');
    if (/No profile open/.test(text)) seen.add('empty state');
    if (await world.profileName().count()) break;
    await page.waitForTimeout(50);
  }
  assert.equal(await world.profileName().count(), 1, 'a profile is open');
  assert.deepEqual([...seen], ['starting']);
});
