// End-to-end tests of the deck set-up guide: a simulated deck whose USB identity no model
// matches is set up by pressing its keys through the test server, and a known deck's
// adjustments are undone; a hidden window lets go of the deck under test; the focus shows
// wherever it is, the guide opened with the mouse too. The deck model files on disk are
// checked.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually } from './harness.mjs';

const builtIn = (id) =>
  JSON.parse(readFileSync(fileURLToPath(new URL(`../../resources/devices/${id}.json`, import.meta.url)), 'utf8'));

// An AKP03-type deck at a USB identity of its own, wired with its two rows of screen keys
// the other way round from the built-in model.
const BENCH_ORDER = [3, 4, 5, 0, 1, 2];
const bench = {
  ...builtIn('mirabox-n3-v3'),
  id: 'bench-pad',
  match: [{ vid: '0x4242', pid: '0x0001', name: 'Bench Pad' }],
  streamDockModels: [],
  keyOrder: BENCH_ORDER,
};

const world = new EditorWorld({
  decks: [DECK_MODEL],
  ownDecks: { 'bench-pad.json': bench },
  profiles: { 'E2E.json': emptyProfile('E2E') },
});

let page;
const guide = () => page.getByRole('dialog', { name: 'Set up a deck' });
const model = (id) => JSON.parse(readFileSync(join(world.devicesDir, `${id}.json`), 'utf8'));

before(async () => {
  await world.start();
  page = world.page;
  await world.openProfile(DECK_ENTRY, 'E2E');
});

after(() => world.stop());

test('a deck the program does not know is set up by pressing its keys in order', async () => {
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Bench Pad\s*New deck · USB 4242:0001$/ }).click();
  await guide().getByRole('heading', { name: 'What is it most like?' }).waitFor();
  await guide().getByRole('textbox', { name: 'Name' }).fill('  Bench pad ');
  await guide().getByRole('button', { name: /^AKP03-type deck\s*6 keys with screens, 3 plain buttons, 3 knobs · 64 px pictures$/ }).click();
  // An Enter that ends an input method's composition in the name is no Enter for the guide.
  await guide().getByRole('textbox', { name: 'Name' }).evaluate((el) =>
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })));
  await page.waitForTimeout(300);
  assert.ok(!world.sent.some((m) => m.cmd === 'save_deck_setup'), 'nothing saved');
  await guide().getByRole('button', { name: 'Try it on the deck' }).click();
  await guide().getByRole('heading', { name: 'Check the numbers' }).waitFor();
  const written = model('custom-4242-0001');
  assert.deepEqual(
    [written.id, written.name, written.match, written.streamDockModels, written.keyOrder],
    ['custom-4242-0001', 'Bench pad', [{ vid: '0x4242', pid: '0x0001', name: 'Bench pad' }], [], [0, 1, 2, 3, 4, 5]]);

  // The program drives the deck once it has found it under its new model.
  await eventually(() => world.rail().getByRole('button', { name: /^Bench pad\s*Connected$/ }).waitFor({ timeout: 500 }), 10000);
  await guide().getByRole('button', { name: 'Press each key in order' }).click();
  for (let k = 1; k <= 6; k++) {
    const row = Math.floor((k - 1) / 3) + 1;
    const column = ((k - 1) % 3) + 1;
    await guide().getByText(`Press the key in row ${row}, column ${column}. (${k} of 6)`).waitFor();
    await world.control('deck?n=1', `press ${k - 1}`);
    // The first key is held past the bounce time: its release must not count again.
    if (k === 1) await page.waitForTimeout(500);
    await world.control('deck?n=1', `release ${k - 1}`);
  }
  await guide().getByRole('heading', { name: 'Check the numbers' }).waitFor();
  await eventually(() => assert.deepEqual(model('custom-4242-0001').keyOrder, BENCH_ORDER));
  const saved = model('custom-4242-0001');
  const template = builtIn('mirabox-n3-v3');
  for (const member of ['protocol', 'layout', 'buttons', 'knobs']) assert.deepEqual(saved[member], template[member], member);

  await guide().getByRole('button', { name: 'Looks right' }).click();
  await guide().waitFor({ state: 'detached' });
  await world.rail().getByRole('button', { name: /^Bench pad\s*Connected$/, pressed: true }).waitFor();
});

test('a known deck is let go while the window is hidden, and "Undo and close" leaves the devices folder as it found it', async () => {
  const original = builtIn(DECK_MODEL);
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).click();
  await guide().getByText('90° · both').waitFor();
  await guide().getByRole('button', { name: 'Close' }).waitFor();

  // A hidden window lets go of the deck under test and takes it again when shown.
  const deckTests = () => world.sent.filter((m) => m.cmd === 'deck_test').map((m) => m.args.device);
  const seen = deckTests().length;
  for (const hidden of [true, false]) {
    await page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { value: h, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  }
  await eventually(() => assert.deepEqual(deckTests().slice(seen), [null, DECK_MODEL]));

  await guide().getByRole('button', { name: 'Turn' }).click();
  await guide().getByText('180° · both').waitFor();
  await guide().getByRole('button', { name: 'Flip sideways' }).click();
  await guide().getByText('180° · y').waitFor();
  assert.deepEqual([model(DECK_MODEL).image.rotate, model(DECK_MODEL).image.mirror], [180, 'y']);

  // The first two keys are pressed the other way round: their places in the key order swap.
  // The screens with no button under them are skipped.
  await guide().getByRole('button', { name: 'Press each key in order' }).click();
  const keys = original.keyOrder.length;
  const pressed = [1, 0, ...Array.from({ length: keys - 2 }, (_, i) => i + 2)];
  for (const [k, position] of pressed.entries()) {
    await guide().getByText(new RegExp(`\\(${k + 1} of ${keys}\\)$`)).waitFor();
    if (original.displayOnly.includes(position)) {
      await guide().getByRole('button', { name: 'No button here: skip' }).click();
      continue;
    }
    await world.control('deck?n=0', `press ${position}`);
    await world.control('deck?n=0', `release ${position}`);
  }
  const swapped = [original.keyOrder[1], original.keyOrder[0], ...original.keyOrder.slice(2)];
  await eventually(() => assert.deepEqual(model(DECK_MODEL).keyOrder, swapped));

  // The built-in model had no file of its own: undoing leaves none behind, so the built-in
  // one is in use again.
  await guide().getByRole('button', { name: 'Undo and close' }).click();
  await guide().waitFor({ state: 'detached' });
  assert.equal(existsSync(join(world.devicesDir, `${DECK_MODEL}.json`)), false);
  await eventually(() => assert.ok(world.sent.some((m) => m.cmd === 'forget_deck_setup' && m.args.id === DECK_MODEL)));
});

test('the guide keeps the keyboard focus, Escape closes it and Enter takes "Looks right"', async () => {
  const inGuide = () => page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null);
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).waitFor();
  assert.equal(await inGuide(), 'Set up a deck', 'the guide starts with the focus');
  for (const key of [...Array(12).fill('Tab'), ...Array(12).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    assert.equal(await inGuide(), 'Set up a deck', `${key} keeps the focus in the guide`);
  }
  await page.keyboard.press('Escape');
  await guide().waitFor({ state: 'detached' });

  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).click();
  await guide().getByRole('button', { name: 'Looks right' }).waitFor();
  const overviews = world.sent.filter((m) => m.cmd === 'overview').length;
  await page.keyboard.press('Enter');
  await guide().waitFor({ state: 'detached' });
  // "Looks right" reads the overview again and selects the deck it checked.
  await eventually(() => assert.ok(world.sent.filter((m) => m.cmd === 'overview').length > overviews));
  assert.deepEqual(world.sent.filter((m) => m.cmd === 'deck_test').at(-1).args, { device: null });
});

test('the guide offers a deck only once the deck models are in', async () => {
  // The program's answer with the deck models is held back until the case lets it through.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  await world.routeAnswers('deck_templates', (reply, call, send) => void released.then(() => send()));
  await page.reload();
  await world.openProfile(DECK_ENTRY, 'E2E');
  // The deck is back from the last case's undo before the guide opens.
  await world.rail().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Connected$/ }).waitFor();
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  const choice = guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ });
  await guide().getByText('Looking for decks…').waitFor();
  await page.waitForTimeout(500);
  assert.equal(await choice.count(), 0);
  release();
  await choice.click();
  await guide().getByText('90° · both').waitFor();
  await guide().getByRole('button', { name: 'Close' }).click();
  await guide().waitFor({ state: 'detached' });
});

test('a sheet opened over the guide keeps the keyboard until it closes, then the guide has it again', async () => {
  // The import's answer is held back until the guide is open, so its report opens over it.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let asked = false;
  await world.routeAnswers('import_elgato', (reply, call, send) => {
    asked = true;
    void released.then(() => send(JSON.stringify({ id: reply.id, ok: 'Nothing came across.' })));
  });
  await page.reload();
  await world.openProfile(DECK_ENTRY, 'E2E');
  await world.control('pick', '/tmp/none.streamDeckProfile');
  await world.rail().getByRole('button', { name: 'Import a Stream Deck profile…' }).click();
  await eventually(() => assert.ok(asked));
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).waitFor();
  const focusIn = () => page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null);
  release();
  const report = page.getByRole('dialog', { name: 'Import from Elgato Stream Deck' });
  await report.getByText('Nothing came across.').waitFor();
  await eventually(async () => assert.equal(await focusIn(), 'Import from Elgato Stream Deck'));
  // The guide below redraws as the import reads the overview again: it takes nothing back.
  await page.waitForTimeout(500);
  for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal(await focusIn(), 'Import from Elgato Stream Deck', `${key} keeps the focus in the report`);
  }
  // Escape closes only the report, as its "Done" does.
  await page.keyboard.press('Escape');
  await report.waitFor({ state: 'detached' });
  await eventually(async () => assert.equal(await focusIn(), 'Set up a deck'));
  await page.keyboard.press('Escape');
  await guide().waitFor({ state: 'detached' });
});

test('the guide shows where the focus is, whether the mouse or the keyboard put it there', async () => {
  await world.rail().getByRole('button', { name: 'Set up a deck…' }).click();
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).waitFor();
  // The focused control's outline: 2 px of the accent colour, in the guide.
  const ring = () => page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return [el.closest('[role="dialog"]')?.getAttribute('aria-label'), style.outlineStyle, style.outlineWidth, style.outlineColor];
  });
  const shown = ['Set up a deck', 'solid', '2px', 'rgb(242, 163, 58)'];
  await eventually(async () => assert.deepEqual(await ring(), shown));
  // A deck chosen with the mouse: the next step gives its main button the focus, and shows it.
  await guide().getByRole('button', { name: /^Ajazz AKP153E \(rev\. 2\)\s*Check its key order/ }).click();
  await guide().getByRole('heading', { name: 'Check the numbers' }).waitFor();
  await eventually(async () => assert.deepEqual(await ring(), shown, 'the next step'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Looks right');
  for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.deepEqual(await ring(), shown, `after ${key}`);
  }
  await guide().getByRole('button', { name: 'Close', exact: true }).click();
  await guide().waitFor({ state: 'detached' });
});
