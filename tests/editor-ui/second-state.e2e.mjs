// End-to-end: the key inspector's preview of a second state. A preview that comes lacking a
// layer for now (the SVG helper away) is asked for again every 2 s while the window shows,
// never while it is hidden, and no more once it comes complete or the second state is no
// longer shown.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, EditorWorld, emptyProfile, eventually } from './harness.mjs';

const profile = emptyProfile('Starter');
profile.pages[0].keys = { 1: { title: 'First', toggle: { title: 'Second' } } };
const world = new EditorWorld({ profiles: { 'starter.json': profile } });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Whether the pictures of the second state come lacking a layer; the times they were asked for. */
let lacking = true;
const asked = [];

function showWindow(shown) {
  return world.page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, !shown);
}

before(async () => {
  await world.start();
  // The test server draws every layer: its answers for the second state are marked lacking one,
  // as the program marks them while its SVG helper is away. A picture comes as a binary frame:
  // the call's id (8 bytes), then the PNG.
  await world.page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    const faces = new Set();
    ws.onMessage((message) => {
      const call = typeof message === 'string' ? JSON.parse(message) : null;
      const key = call?.cmd === 'render_key' ? call.args.key : null;
      if (key?.title?.startsWith('Second') && !('toggle' in key)) faces.add(call.id);
      server.send(message);
    });
    server.onMessage((message) => {
      if (typeof message === 'string') return ws.send(message);
      const id = Number(message.readBigUInt64BE(0));
      if (!faces.delete(id)) return ws.send(message);
      asked.push(Date.now());
      if (!lacking) return ws.send(message);
      ws.send(JSON.stringify({ id, png: message.subarray(8).toString('base64'), forNow: true }));
    });
  });
  await world.page.reload();
  await world.openProfile(DECK_ENTRY, 'Starter');
});

after(() => world.stop());

test('a second-state preview lacking a layer is asked for again while shown, until it comes complete', async () => {
  await world.slot(2).click();
  const side = world.inspector();
  const states = side.getByRole('group', { name: 'State to edit' });
  await states.getByRole('button', { name: 'Second state' }).click();
  await side.locator('img.head-picture').waitFor();
  await eventually(() => assert.ok(asked.length >= 3, `asked ${asked.length} times`), 20_000);

  await showWindow(false);
  await sleep(1000);
  const hidden = asked.length;
  await sleep(5000);
  assert.equal(asked.length, hidden, 'asked again while the window was hidden');

  lacking = false;
  await showWindow(true);
  await eventually(() => assert.ok(asked.length > hidden, 'asked again once shown'), 20_000);
  await sleep(5000);
  assert.equal(asked.length, hidden + 1, 'asked again after it came complete');

  // Changed, it comes lacking again and is asked for again; with the first state chosen, no more.
  lacking = true;
  const changed = asked.length;
  await side.getByRole('textbox', { name: /^Title/ }).first().fill('Second one');
  await eventually(() => assert.ok(asked.length >= changed + 2, 'the changed state asked for again'), 20_000);
  await states.getByRole('button', { name: 'First state' }).click();
  await sleep(1000);
  const first = asked.length;
  await sleep(5000);
  assert.equal(asked.length, first, 'asked again for a second state no longer shown');
});
