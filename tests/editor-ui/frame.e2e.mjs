// End-to-end: the frame around the grid holding still and keeping its word. Escape takes back
// every two-step question with the focus left on its button, a rename the program refuses
// leaves the header true and Escape brings the saved name back, the folder switch looks
// pressed and holds its place at every window width, the OBS banner coming and going moves
// neither the grid nor the inspector, also where they are at their top when it goes, at
// 1280 × 800 the whole grid shows, and at 1024 × 768 no key of it lies under the key settings.

import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, choose, eventually } from './harness.mjs';

const obsKey = { action: { type: 'obs', do: 'record', mode: 'toggle' } };
const world = new EditorWorld({
  profiles: {
    'starter.json': {
      name: 'Starter', device: DECK_MODEL,
      pages: [{ name: 'Main', keys: {} }, { name: 'More', keys: { 0: obsKey } }],
    },
    'streaming.json': { name: 'Streaming', device: DECK_MODEL, pages: [{ name: 'Main', keys: {} }] },
  },
});
let page;
const starter = () => JSON.parse(world.profileText('starter.json'));
const focused = () => page.evaluate(() => document.activeElement?.textContent ?? null);
const box = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
});

before(async () => {
  await world.start();
  page = world.page;
  // OBS on this computer answers as not running, the banner's tallest form (with "Start OBS").
  await world.routeAnswers('obs_info', (reply, _call, send) =>
    send(JSON.stringify({ id: reply.id, ok: { connected: false, status: "OBS isn't running" } })));
  await page.reload();
  await world.openProfile(DECK_ENTRY, 'Starter');
});

after(() => world.stop());

test('Escape takes back every two-step question and leaves the focus on its button, so Enter deletes nothing', async (t) => {
  const main = page.getByRole('main');
  await page.getByRole('button', { name: 'New theme' }).click();
  const themeSide = page.getByRole('complementary', { name: 'Theme' });
  await themeSide.getByRole('button', { name: 'Delete theme' }).waitFor();
  const themes = () => readdirSync(join(world.dataDir, 'packs'));
  const themesBefore = themes();
  await page.getByRole('tab', { name: 'More' }).click();
  const questions = [
    { label: 'Delete', question: 'Delete for good?', scope: main },
    { label: 'Delete page', question: 'Delete this page and its keys?', scope: main },
    { label: 'Delete theme', question: 'Delete for good?', scope: themeSide },
  ];
  for (const { label, question, scope } of questions) {
    await t.test(label, async () => {
      await scope.getByRole('button', { name: label, exact: true }).click();
      const asking = scope.getByRole('button', { name: question, exact: true });
      await asking.waitFor();
      await page.keyboard.press('Escape');
      await scope.getByRole('button', { name: label, exact: true }).waitFor();
      assert.equal(await focused(), label);
      // Enter on the button only asks again; a second Escape takes that back too.
      await page.keyboard.press('Enter');
      await asking.waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await focused(), label);
    });
  }
  await page.waitForTimeout(500);
  assert.ok(existsSync(join(world.profilesDir, 'starter.json')), 'the profile is kept');
  assert.deepEqual(starter().pages.map((p) => p.name), ['Main', 'More']);
  assert.deepEqual(themes(), themesBefore);
  await themeSide.getByRole('button', { name: 'Close the theme, back to key settings' }).click();
});

test('a rename refused for a taken name leaves the header true, and Escape brings the saved name back', async () => {
  await world.openProfile(DECK_ENTRY, 'Streaming');
  const bar = page.locator('.profile-bar');
  await bar.getByRole('button', { name: 'Show on the deck' }).waitFor();
  await world.profileName().fill('Starter');
  const mark = page.getByRole('status').filter({ hasText: "aren't saved" });
  await eventually(async () => assert.equal(await mark.textContent(),
    "The changes to Streaming aren't saved, because there's already a profile called Starter: give it another name."));
  // Starter is on the deck, Streaming (the profile open, whatever its field says) is not.
  assert.equal(await bar.getByText('On the deck', { exact: true }).count(), 0);
  await bar.getByRole('button', { name: 'Show on the deck' }).waitFor();
  await world.profileName().press('Escape');
  assert.equal(await world.profileName().inputValue(), 'Streaming');
  // The name as saved again: nothing is left to save, and the mark goes.
  await mark.waitFor({ state: 'detached' });
  await page.waitForTimeout(500);
  assert.equal(JSON.parse(world.profileText('streaming.json')).name, 'Streaming');
  assert.equal(starter().name, 'Starter');
  await world.openProfile(DECK_ENTRY, 'Starter');
  await page.locator('.profile-bar').getByText('On the deck', { exact: true }).waitFor();
});

test('the folder switch looks pressed while the page is a folder, and a second click on the same spot undoes it', async (t) => {
  await page.getByRole('tab', { name: 'Main' }).click();
  const look = (locator) => locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return `${s.backgroundColor} ${s.borderColor}`;
  });
  const tabs = () => page.getByRole('tablist', { name: 'Pages' }).getByRole('tab').evaluateAll((els) =>
    els.map((el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }));
  // From the narrowest window the page is made for to the default one and a wide one, and one
  // (1038) where the tabs just fit on one line: the folder's tab shows its mark, and neither the
  // tabs nor the switch below them may move with it.
  for (const [width, height] of [[1024, 768], [1038, 800], [1280, 800], [1320, 860], [1600, 900]]) {
    await t.test(`${width} × ${height}`, async () => {
      await page.setViewportSize({ width, height });
      const toggle = page.getByRole('button', { name: 'Make it a folder' });
      const plain = await look(toggle);
      const where = await box(toggle);
      const tabsWhere = await tabs();
      assert.match(await toggle.getAttribute('title'), /second click/);
      await toggle.hover();
      await toggle.click();
      const folder = page.getByRole('button', { name: 'Folder', pressed: true });
      await folder.waitFor();
      assert.notEqual(await look(folder), plain, 'pressed looks pressed, under the pointer too');
      assert.deepEqual(await box(folder), where, 'the second click lands where the first did');
      assert.deepEqual(await tabs(), tabsWhere, 'the tabs keep their places');
      assert.match(await page.getByRole('tab', { name: 'Main' }).innerText(), /^▸ Main$/);
      assert.match(await folder.getAttribute('title'), /Click again/);
      await eventually(() => assert.equal(starter().pages[0].folder, true));
      await page.mouse.click(where.x + where.width / 2, where.y + where.height / 2);
      await page.getByRole('button', { name: 'Make it a folder', pressed: false }).waitFor();
      await eventually(() => assert.equal(starter().pages[0].folder, undefined));
    });
  }
  await page.setViewportSize({ width: 1400, height: 1300 });
});

test('the OBS banner coming and going moves neither the grid nor the inspector', async () => {
  const banner = page.getByRole('status').filter({ hasText: "This page's OBS keys are off. OBS isn't running." });
  const grid = page.locator('.deck');
  await page.getByRole('tab', { name: 'Main' }).click();
  await page.getByRole('tab', { name: 'Main', selected: true }).waitFor();
  assert.equal(await banner.count(), 0);
  const plain = await box(grid);
  await page.getByRole('tab', { name: 'More' }).click();
  await banner.waitFor();
  await banner.getByRole('button', { name: 'Start OBS' }).waitFor();
  assert.deepEqual(await box(grid), plain, 'the grid with the banner');
  await page.getByRole('tab', { name: 'Main' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.deepEqual(await box(grid), plain, 'the grid without it again');

  // An OBS action picked on Main brings the banner: the inspector's controls stay put.
  await world.slot(2).click();
  const inspector = world.inspector();
  const picker = inspector.getByRole('button', { name: /^Action/ }).first();
  const before = await box(picker);
  await choose(inspector, 'Action', 'OBS record');
  await banner.waitFor();
  assert.deepEqual(await box(picker), before, 'the inspector with the banner');
  assert.deepEqual(await box(grid), plain, 'the grid with the banner on Main');
});

test('a column at its top when the banner goes keeps its place, and gives the room back as it scrolls down', async () => {
  // The banner shows for Main's OBS key, chosen in the case before.
  const banner = page.getByRole('status').filter({ hasText: "This page's OBS keys are off. OBS isn't running." });
  await banner.waitFor();
  const centre = page.getByRole('main');
  const grid = page.locator('.deck');
  const inspector = world.inspector();
  const picker = inspector.getByRole('button', { name: /^Action/ }).first();
  // Both columns at their top, as a key just chosen leaves the right one.
  await page.locator('.center, .inspector').evaluateAll((columns) => columns.forEach((c) => (c.scrollTop = 0)));
  const [gridThen, pickerThen] = [await box(grid), await box(picker)];
  await choose(inspector, 'Action', 'Website');
  await banner.waitFor({ state: 'detached' });
  assert.deepEqual(await box(picker), pickerThen, 'the inspector without the banner');
  assert.deepEqual(await box(grid), gridThen, 'the grid without the banner');
  // Scrolled down, the centre moves by what it scrolled and no more. Each scroll is taken by
  // the page before the next, as a user's scrolling passes through every position: the browser
  // tells of a scroll once per frame, so a scroll undone within one frame is never told.
  const scrollTo = (top) =>
    centre.evaluate(
      (el, top) =>
        new Promise((resolve) => {
          el.addEventListener('scroll', () => resolve(), { once: true });
          el.scrollTop = top;
        }),
      top,
    );
  await scrollTo(20);
  await eventually(async () => assert.equal((await box(grid)).y, gridThen.y - 20));
  await scrollTo(200);
  await scrollTo(0);
  await eventually(async () => assert.equal((await centre.evaluate((el) => getComputedStyle(el).paddingTop)), '18px'));
});

test('at 1280 × 800 the whole grid shows with a banner and without, and the banners take room only while they show', async () => {
  const band = page.locator('.banners');
  const banner = page.getByRole('status').filter({ hasText: "This page's OBS keys are off. OBS isn't running." });
  const grid = page.locator('.deck');
  const whole = async (what) => {
    const g = await box(grid);
    const b = await box(band);
    assert.ok(g.y >= b.y + b.height && g.y + g.height <= 800, `${what}: the grid at ${g.y} to ${g.y + g.height}`);
  };
  await page.setViewportSize({ width: 1280, height: 800 });
  try {
    // Main without its OBS key: no banner.
    await page.getByRole('tab', { name: 'Main' }).click();
    await world.slot(2).click();
    await world.inspector().getByRole('button', { name: 'Clear key' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal((await box(band)).height, 0, 'no banner, no room');
    await whole('no banner');
    // The triggers' line keeps to one line.
    const summary = page.locator('.triggers summary');
    const lines = await summary.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    assert.ok(lines < 1.5, `the triggers' line takes ${lines.toFixed(2)} lines`);
    await page.getByRole('tab', { name: 'More' }).click();
    await banner.waitFor();
    await whole('a banner that came');
    // Shown again with the banner there from the start.
    await page.reload();
    await world.openProfile(DECK_ENTRY, 'Starter');
    await page.getByRole('tab', { name: 'More' }).click();
    await banner.waitFor();
    await whole('a banner there from the start');
  } finally {
    await page.setViewportSize({ width: 1400, height: 1300 });
  }
});

test('at 1024 × 768 every key of the grid shows beside the key settings, or the centre scrolls to it with a scroll bar', async () => {
  await page.setViewportSize({ width: 1024, height: 768 });
  try {
    await page.getByRole('tab', { name: 'Main' }).click();
    await world.slot(1).click();
    await world.inspector().getByRole('textbox', { name: 'Title' }).waitFor();
    const centre = page.getByRole('main');
    await page.locator('.deck').scrollIntoViewIfNeeded();
    const side = await box(world.inspector());
    // A scroll bar that takes room shows; an overlay one shows only while scrolling.
    const scrolls = await centre.evaluate((el) => ({
      sideways: el.scrollWidth > el.clientWidth,
      bar: el.offsetHeight - el.clientHeight - parseFloat(getComputedStyle(el).borderBottomWidth) > 0,
    }));
    if (scrolls.sideways) assert.ok(scrolls.bar, 'the centre scrolls sideways without a scroll bar');
    const slots = page.locator('.deck .slot, .knobs .slot');
    const count = await slots.count();
    assert.ok(count >= 18, `${count} keys`);
    for (let i = 0; i < count; i++) {
      const slot = slots.nth(i);
      const name = await slot.getAttribute('aria-label');
      const where = await box(slot);
      if (!scrolls.sideways) assert.ok(where.x + where.width <= side.x, `${name} reaches ${where.x + where.width}, the key settings start at ${side.x}`);
      const x = Math.min(where.x + where.width / 2, side.x - 1);
      const shown = await slot.evaluate((el, [px, py]) => el.contains(document.elementFromPoint(px, py)), [x, where.y + where.height / 2]);
      assert.ok(shown, `${name} is covered at ${x}`);
    }
  } finally {
    await page.setViewportSize({ width: 1400, height: 1300 });
  }
});
