// End-to-end: what a user meets in the key inspector and around it. Typing arguments line by
// line, keys that stay in their field (and their profile) when a click overtakes them, a new Website key, the
// icon grid staying put, another key opening at the top, the pictures of a key and of the
// deck going through the picture store, texts that must read at WCAG's 4.5:1 in every state,
// the theme bar's one "Theme", and a new profile leaving the deck as it was on a first start
// (no settings yet).

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, emptyProfile, eventually, keysOvertakenByClicks } from './harness.mjs';

/** A profile of the deck whose one trigger waits for the scene `scene`. */
const withScene = (name, scene) => ({
  ...emptyProfile(name), triggers: [{ when: { on: 'obs', event: 'sceneChanged', scene }, action: { type: 'page', to: 'Main' } }],
});
const world = new EditorWorld({
  profiles: {
    // After starter.json, which the deck shows on the first start.
    'starter.json': emptyProfile('Starter'), 'twin-left.json': withScene('Lefty', 'Intro'), 'twin-right.json': withScene('Righty', 'Outro'),
  },
});
let page;

const inspector = () => world.inspector();
/** The key at `pos` of the first page as the profile file holds it. */
const keyOf = (pos) => JSON.parse(world.profileText('starter.json')).pages[0].keys[String(pos)];
const BAD_ADDRESS = 'Start with https:// and use no spaces or commas.';
// A 1 × 1 PNG picture.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

/**
 * The contrast of an element's text against what lies behind it, from the styles Chromium
 * computed: backgrounds laid over one another from the page down, and every opacity on the
 * way applied to text and background alike.
 */
function contrastOf(locator) {
  return locator.evaluate((el) => {
    const parse = (text) => {
      const [r, g, b, a = 1] = /rgba?\(([^)]+)\)/.exec(text)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { rgb: [r, g, b], a };
    };
    const mix = (top, a, bottom) => top.map((v, i) => v * a + bottom[i] * (1 - a));
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let behind = [255, 255, 255];
    const groups = [];
    for (const e of chain) {
      const style = getComputedStyle(e);
      const opacity = Number(style.opacity);
      if (opacity < 1) groups.push({ opacity, backdrop: behind });
      const bg = parse(style.backgroundColor);
      behind = mix(bg.rgb, bg.a, behind);
    }
    const fg = parse(getComputedStyle(el).color);
    let text = mix(fg.rgb, fg.a, behind);
    let back = behind;
    for (const g of groups.reverse()) {
      text = mix(text, g.opacity, g.backdrop);
      back = mix(back, g.opacity, g.backdrop);
    }
    const lum = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const s = v / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [lum(text), lum(back)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}

async function readable(name, locator) {
  const ratio = await contrastOf(locator);
  assert.ok(ratio >= 4.5, `${name}: ${ratio.toFixed(2)}:1`);
}

before(async () => {
  await world.start();
  page = world.page;
  await world.openProfile(DECK_ENTRY, 'Starter');
});

after(() => world.stop());

test('Enter at the end of the arguments box starts the next argument', async () => {
  await world.entry('Run program').dragTo(world.slot(1));
  await world.slot(1).click();
  const box = inspector().getByRole('textbox', { name: 'Arguments, one per line' });
  await box.click();
  await page.keyboard.type('-c');
  await page.keyboard.press('Enter');
  await page.keyboard.type('echo hi');
  assert.equal(await box.inputValue(), '-c\necho hi');
  await eventually(() => assert.deepEqual(keyOf(0).action.args, ['-c', 'echo hi']));
});

/** `keys` typed before a click on `target` that reaches the page first; `between` runs after the click. */
const keysOvertakenByClick = (target, keys, between) => keysOvertakenByClicks(page, [target], keys, { between });

test('keys typed before a click that takes the focus stay in their field, however late they reach the page', async () => {
  await world.slot(5).click();
  await world.entry('Run program').click();
  const args = inspector().getByRole('textbox', { name: 'Arguments, one per line' });
  const title = inspector().getByRole('textbox', { name: 'Title' });
  await args.click();
  await page.keyboard.type('-c');
  await keysOvertakenByClick(title, [' ', 'x', 'Backspace', 'Backspace', 'Enter', 'l', 's']);
  // Keys typed after the click go where the focus went.
  await page.keyboard.press('End');
  await page.keyboard.type('!');
  assert.equal(await args.inputValue(), '-c\nls');
  assert.equal(await title.inputValue(), 'Run program!');
  await eventually(() => {
    const key = keyOf(4);
    assert.deepEqual([key.action.args, key.title], [['-c', 'ls'], 'Run program!']);
  });
});

test('keys typed before a click on another key stay in the key they were typed for, and undo no edit of the other key', async () => {
  const late = [...'echo "typed at machine speed, long after the click"', 'Enter', ...'--two'];
  const cases = [
    { field: 'Arguments, one per line', first: '-c', from: 13, to: 14, read: (key) => key.action.args,
      typed: ['-c', 'echo "typed at machine speed, long after the click"', '--two'] },
    { field: 'Title', first: 'Echo', from: 15, to: 16, read: (key) => key.title,
      typed: 'Echo\necho "typed at machine speed, long after the click"\n--two' },
  ];
  for (const { field, first, from, to, typed, read } of cases) {
    await world.slot(to).click();
    await world.entry('Website').click();
    await world.slot(from).click();
    await world.entry('Run program').click();
    await inspector().getByRole('textbox', { name: field }).click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(first);
    await page.keyboard.press('Enter');
    // The other key is given a title of its own between the click that chose it and the keys.
    await keysOvertakenByClick(world.slot(to), late, async () => {
      const other = inspector().getByRole('textbox', { name: 'Title' });
      await eventually(async () => assert.match(await inspector().locator('.mono.small').first().textContent(), new RegExp(`^Key ${to} · `)));
      await other.evaluate((el) => {
        el.value = 'Other';
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
    });
    assert.equal(await inspector().getByRole('textbox', { name: 'Title' }).inputValue(), 'Other', field);
    await eventually(() => {
      assert.deepEqual(read(keyOf(from - 1)), typed, field);
      assert.equal(keyOf(to - 1).title, 'Other', field);
    });
  }
});

test('keys typed into the profile name or a trigger before a click that opens another profile go into the profile they were typed in', async () => {
  const scene = () => page.getByRole('textbox', { name: 'Scene (any when empty)' });
  const cases = [
    { from: 'Lefty', field: () => world.profileName(), first: ' A', late: 'B', typed: 'Intro' },
    { from: 'Lefty AB', field: scene, first: '1', late: '2', typed: 'Intro12' },
  ];
  try {
    for (const { from, field, first, late, typed } of cases) {
      await world.openProfile(DECK_ENTRY, from);
      await field().click();
      await page.keyboard.press('End');
      await page.keyboard.type(first);
      await keysOvertakenByClick(world.rail().getByRole('button', { name: 'Righty' }), [late],
        () => eventually(async () => assert.equal(await world.profileName().inputValue(), 'Righty')));
      assert.equal(await scene().inputValue(), 'Outro');
      await eventually(() => {
        const onDisk = world.profilesOnDisk();
        assert.deepEqual([...onDisk.keys()].sort(), ['Lefty AB', 'Righty', 'Starter']);
        assert.equal(onDisk.get('Lefty AB').triggers[0].when.scene, typed);
        assert.equal(onDisk.get('Righty').triggers[0].when.scene, 'Outro');
      });
    }
  } finally {
    await world.openProfile(DECK_ENTRY, 'Starter');
  }
});

test('the hotkey box shows its placeholder whole', async () => {
  await world.entry('Hotkey').dragTo(world.slot(3));
  await world.slot(3).click();
  const box = inspector().getByRole('textbox', { name: 'Key: click here and press it' });
  assert.equal(await box.getAttribute('placeholder'), 'Press a key');
  // The placeholder's width in the box's own font, against the room inside its padding.
  const [text, room] = await box.evaluate((el) => {
    const style = getComputedStyle(el);
    const context = document.createElement('canvas').getContext('2d');
    context.font = style.font;
    const inside = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return [context.measureText(el.placeholder).width, inside];
  });
  assert.ok(text <= room, `"Press a key" takes ${text.toFixed(1)} px of ${room.toFixed(1)} px`);
});

test('a new Website key shows no error until its address is wrong', async () => {
  await world.entry('Website').dragTo(world.slot(2));
  await world.slot(2).click();
  const address = inspector().getByRole('textbox', { name: 'Address' });
  assert.equal(await address.inputValue(), 'https://');
  assert.equal(await inspector().getByText(BAD_ADDRESS).count(), 0);
  await address.fill('https://a b');
  await inspector().getByText(BAD_ADDRESS).waitFor();
  await address.fill('https://example.org');
  await inspector().getByText(BAD_ADDRESS).waitFor({ state: 'detached' });
});

test('picking an icon shows its whole name and leaves the icon grid in place; another key opens at the top, and typing the profile name scrolls nothing', async () => {
  // A window low enough that the inspector scrolls.
  await page.setViewportSize({ width: 1400, height: 700 });
  try {
    // A program key: its icon reads "Its own icon, from its desktop entry" until one is picked.
    await world.slot(1).click();
    const side = inspector();
    const iconName = side.locator('.icon-name');
    assert.equal(await iconName.textContent(), 'Its own icon, from its desktop entry');
    assert.ok(await iconName.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight),
      'the whole text shows');
    await side.getByRole('button', { name: 'Choose…', exact: true }).click();
    const grid = side.locator('.glyph-grid');
    const glyph = grid.getByRole('button').nth(4);
    await glyph.waitFor();
    // Where the grid sits in the inspector's content, whatever it is scrolled to.
    const top = () => grid.evaluate((el) => {
      const box = el.closest('aside');
      return el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    });
    const before = await top();
    await glyph.click();
    await eventually(async () => assert.equal(await glyph.getAttribute('aria-pressed'), 'true'));
    assert.equal(await top(), before);

    await side.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    assert.ok(await side.evaluate((el) => el.scrollTop) > 0, 'the inspector scrolls');
    await world.slot(2).click();
    await side.getByRole('heading', { name: 'Website' }).waitFor();
    assert.equal(await side.evaluate((el) => el.scrollTop), 0);

    // Typing in the profile's name leaves the inspector where it was scrolled to.
    await side.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const scrolled = await side.evaluate((el) => el.scrollTop);
    assert.ok(scrolled > 0, 'the inspector scrolls');
    const profileName = page.getByRole('textbox', { name: 'Profile name' });
    await profileName.click();
    await profileName.press('End');
    await page.keyboard.type('s');
    assert.equal(await profileName.inputValue(), 'Starters');
    assert.equal(await side.evaluate((el) => el.scrollTop), scrolled);
    await page.keyboard.press('Backspace');
    await eventually(() => assert.equal(JSON.parse(world.profileText('starter.json')).name, 'Starter'));
  } finally {
    await page.setViewportSize({ width: 1400, height: 1300 });
  }
});

test('a picture for a key and one for the deck go into the picture store', async () => {
  const photo = join(world.home, 'photo.png');
  writeFileSync(photo, Buffer.from(PNG, 'base64'));
  await world.slot(3).click();
  const side = inspector();
  await world.control('pick', photo);
  await side.getByRole('button', { name: 'Choose picture…' }).click();
  const stored = await eventually(() => {
    const icon = keyOf(2)?.icon;
    assert.match(icon ?? '', /^icons\/[0-9a-f]{16}\.png$/);
    return icon;
  });
  assert.ok(existsSync(join(world.dataDir, stored)));
  await side.getByRole('button', { name: 'Change picture…' }).waitFor();

  // "Picture size": a size of its own, then "Fill" again.
  await side.getByRole('slider', { name: 'Picture size' }).evaluate((el) => {
    el.value = '50';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await side.getByText('50%', { exact: true }).waitFor();
  await eventually(() => assert.equal(keyOf(2).pictureScale, 50));
  await side.getByRole('button', { name: 'Fill', exact: true }).click();
  await eventually(() => assert.equal(keyOf(2).pictureScale, undefined));

  // "Deck picture…" takes the same store; the same picture is the same file.
  await world.control('pick', photo);
  await page.getByRole('button', { name: 'Deck picture…' }).click();
  await eventually(() => assert.equal(JSON.parse(world.profileText('starter.json')).pages[0].picture, stored));
  await page.getByRole('button', { name: 'Remove picture' }).click();
  await eventually(() => assert.equal(JSON.parse(world.profileText('starter.json')).pages[0].picture, undefined));
  await page.getByRole('button', { name: 'Deck picture…' }).waitFor();
});

test('confirming, disabled and error states read at 4.5:1 and look what they are', async () => {
  // Confirming, with the pointer still on the button.
  const del = page.getByRole('main').getByRole('button', { name: 'Delete', exact: true });
  await del.click();
  const asking = page.getByRole('button', { name: 'Delete for good?' });
  await asking.hover();
  await readable('"Delete for good?" under the pointer', asking);
  await page.getByRole('heading', { name: 'Actions' }).click();
  await del.waitFor();

  // Disabled: a primary and a plain button of an empty key.
  await world.slot(10).click();
  await readable('disabled "Test press"', inspector().getByRole('button', { name: 'Test press' }));
  await readable('disabled "Clear key"', inspector().getByRole('button', { name: 'Clear key' }));

  // An error line, and a destructive menu item under the pointer.
  await world.slot(2).click();
  await inspector().getByRole('textbox', { name: 'Address' }).fill('not an address');
  await readable('the address error', inspector().getByText(BAD_ADDRESS));
  await world.slot(2).click({ button: 'right' });
  const clear = world.menuItem('Clear key');
  await clear.hover();
  await readable('"Clear key" in the key menu', clear);
  const colour = (locator) => locator.evaluate((el) => getComputedStyle(el).color);
  const red = await colour(clear);
  await page.keyboard.press('Escape');

  // The same item disabled, on an empty key: not red like the live one, and still readable.
  await world.slot(10).click({ button: 'right' });
  const cannotClear = world.menuItem('Clear key');
  assert.ok(await cannotClear.isDisabled());
  await cannotClear.hover({ force: true });
  await readable('disabled "Clear key" in the key menu', cannotClear);
  assert.notEqual(await colour(cannotClear), red);
  await page.keyboard.press('Escape');

  // A built-in theme's swatches are disabled, and faded, unlike the same swatch of a key.
  await world.slot(2).click();
  const look = (locator) => locator.evaluate((el) => getComputedStyle(el).opacity);
  const swatch = (side) => side.getByRole('button', { name: 'Background #17304D', exact: true });
  assert.equal(await look(swatch(inspector())), '1');
  await page.getByRole('button', { name: 'Edit theme' }).click();
  const themeSide = page.getByRole('complementary', { name: 'Theme' });
  await themeSide.getByText('Built-in theme').waitFor();
  assert.ok(await swatch(themeSide).isDisabled());
  assert.ok(Number(await look(swatch(themeSide))) <= 0.5, 'a disabled swatch is faded');
  await themeSide.getByRole('button', { name: 'Close the theme, back to key settings' }).click();
  await inspector().waitFor();
});

test('the theme bar names the theme once', async () => {
  const bar = page.locator('.theme-bar');
  const shown = await bar.evaluate((el) => [...el.querySelectorAll('*')].filter((e) =>
    e.childElementCount === 0 && e.textContent.trim() === 'Theme' && e.getBoundingClientRect().width > 2).length);
  assert.equal(shown, 1);
  await bar.getByRole('button', { name: /^Theme Dark/ }).waitFor();
});

test('a new profile on a first start leaves the deck showing what it showed', async () => {
  const onTheDeck = (name) => world.rail().getByRole('button', { name: new RegExp(`^${name}\\s*\\d+ pages? · on the deck$`) });
  await onTheDeck('Starter').waitFor();
  await world.rail().getByRole('button', { name: 'New profile', exact: true }).click();
  // "New profile.json" comes before "starter.json" when the folder is read again.
  await eventually(() => assert.ok(world.profilesOnDisk().has('New profile')));
  await world.rail().getByRole('button', { name: /^New profile\s*1 page/ }).waitFor();
  await page.waitForTimeout(2500);
  await onTheDeck('Starter').waitFor({ timeout: 1000 });
  assert.equal(await onTheDeck('New profile').count(), 0);
  const settings = JSON.parse(readFileSync(join(world.dataDir, 'settings.json'), 'utf8'));
  assert.equal(settings.active?.[DECK_MODEL], 'Starter');
});
