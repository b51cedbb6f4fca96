// What every end-to-end suite of the editor page shares: a temporary home, the editor test
// server (the real command table on loopback) with simulated decks, Debian's Chromium driven
// by playwright-core, and finders by role and accessible name.
//
// A suite is started as
//   node <suite>.mjs --server <corvanel-editor-testserver> --chromium /usr/bin/chromium --artefacts <dir>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

export const opts = parseArgs({
  options: { server: { type: 'string' }, chromium: { type: 'string' }, artefacts: { type: 'string' } },
}).values;

/** The three-row deck most suites open on. */
export const DECK_MODEL = 'ajazz-akp153e-rev2';
/** That deck's entry in the rail (not its twin for older firmware). */
export const DECK_ENTRY = /AKP153(?!.*older firmware)/;
/** A profile named `name` for that deck, with one empty page "Main". */
export const emptyProfile = (name) => ({ name, device: DECK_MODEL, pages: [{ name: 'Main', keys: {} }] });

export async function eventually(check, ms = 5000) {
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

/**
 * One suite's world: a home of its own, the test server with `decks` (ids as the server's
 * --decks takes them) and the profiles given by file name, and a Chromium page on it.
 * `devices` are deck model files of the devices folder, by file name; `ownDecks` are decks
 * simulated from model files of their own (by file name, kept in the home), which the
 * program need not know; `serverArgs` go to the server as they stand (['--fake-obs']).
 * Call `start()` in the suite's `before` and `stop()` in its `after`.
 */
export class EditorWorld {
  constructor({ decks = [DECK_MODEL], profiles = {}, devices = {}, ownDecks = {}, serverArgs = [] } = {}) {
    this.profiles = profiles;
    this.devices = devices;
    this.serverArgs = serverArgs;
    this.home = mkdtempSync(join(tmpdir(), 'corvanel-e2e-'));
    this.decks = [...decks];
    for (const [file, model] of Object.entries(ownDecks)) {
      writeFileSync(join(this.home, file), JSON.stringify(model));
      this.decks.push(join(this.home, file));
    }
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_STATE_HOME: join(this.home, 'state'),
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      CORVANEL_SIMULATED_DECKS: this.decks.join(','),
    };
    this.dataDir = join(this.env.XDG_CONFIG_HOME, 'Corvanel');
    this.profilesDir = join(this.dataDir, 'profiles');
    this.devicesDir = join(this.dataDir, 'devices');
    /** Commands the page sent, in order, read off its WebSocket. */
    this.sent = [];
    /** The page's calls still waiting for their answers (id to command), on its latest WebSocket. */
    this.waiting = new Map();
    this.server = null;
    this.browser = null;
    this.page = null;
    this.port = 0;
    this.token = '';
  }

  #startServer() {
    return new Promise((resolve, reject) => {
      // Standard input stays open: the server ends when it closes.
      this.server = spawn(opts.server, ['--data', this.dataDir, '--decks', this.decks.join(','), ...this.serverArgs], {
        env: this.env,
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      let out = '';
      this.server.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /^ready (\d+) (\S+)$/m.exec(out);
        if (m) resolve({ port: Number(m[1]), token: m[2] });
      });
      this.server.on('exit', (code) => reject(new Error(`the test server ended with ${code} before it was ready`)));
    });
  }

  async start() {
    mkdirSync(this.profilesDir, { recursive: true });
    for (const [file, profile] of Object.entries(this.profiles)) {
      writeFileSync(join(this.profilesDir, file), JSON.stringify(profile));
    }
    if (Object.keys(this.devices).length) mkdirSync(this.devicesDir, { recursive: true });
    for (const [file, model] of Object.entries(this.devices)) {
      writeFileSync(join(this.devicesDir, file), JSON.stringify(model));
    }
    ({ port: this.port, token: this.token } = await this.#startServer());
    this.browser = await chromium.launch({ executablePath: opts.chromium, args: ['--no-sandbox'] });
    // Tall enough that the deck and the library entries the cases drag are in view together: a
    // synthetic drag that has to scroll its container between source and target never starts.
    this.page = await this.browser.newPage({ viewport: { width: 1400, height: 1300 } });
    this.page.on('websocket', (ws) => {
      const waiting = new Map();
      this.waiting = waiting;
      ws.on('framesent', (f) => {
        try {
          const call = JSON.parse(f.payload);
          this.sent.push(call);
          waiting.set(call.id, call.cmd);
        } catch { /* binary frames are replies, never calls */ }
      });
      ws.on('framereceived', (f) => {
        try {
          waiting.delete(JSON.parse(f.payload).id);
        } catch { /* a picture: never a profile */ }
      });
    });
    await this.page.goto(`http://127.0.0.1:${this.port}/?token=${this.token}`);
  }

  /**
   * Ends the test server and starts it again on the same home, as the program is started
   * again, and loads the page afresh from it.
   */
  async restart() {
    const ended = new Promise((resolve) => this.server.once('exit', resolve));
    this.server.kill('SIGTERM');
    await ended;
    ({ port: this.port, token: this.token } = await this.#startServer());
    await this.page.goto(`http://127.0.0.1:${this.port}/?token=${this.token}`);
  }

  async stop() {
    await this.browser?.close();
    this.server?.kill('SIGTERM');
    rmSync(this.home, { recursive: true, force: true });
  }

  /**
   * Routes the page's bridge through the case from the next page load on: every answer to a
   * call of `cmd` goes to `answer(reply, call, send)`, which hands the page what it should
   * see (`send()` the answer as it came, `send(text)` another); every other message passes.
   */
  async routeAnswers(cmd, answer) {
    await this.page.routeWebSocket(/\/bridge/, (ws) => {
      const server = ws.connectToServer();
      const asked = new Map();
      ws.onMessage((message) => {
        const call = typeof message === 'string' ? JSON.parse(message) : null;
        if (call?.cmd === cmd) asked.set(call.id, call);
        server.send(message);
      });
      server.onMessage((message) => {
        const reply = typeof message === 'string' ? JSON.parse(message) : null;
        const call = reply === null ? undefined : asked.get(reply.id);
        if (call === undefined) return ws.send(message);
        asked.delete(reply.id);
        answer(reply, call, (text = message) => ws.send(text));
      });
    });
  }

  /** Calls one of the test server's /__test/ controls; resolves to its answer's text. */
  async control(path, body) {
    const url = `http://127.0.0.1:${this.port}/__test/${path}${path.includes('?') ? '&' : '?'}token=${this.token}`;
    const answer = await fetch(url, body === undefined ? {} : { method: 'POST', body });
    const text = await answer.text();
    assert.ok(answer.ok, `${path}: ${answer.status} ${text}`);
    return text;
  }

  /**
   * Opens the deck whose rail entry matches `deck`, then the profile named `profile`, and waits
   * until no opening is on its way: a page loaded afresh may have opened that profile already
   * (where the user left it), and an opening that lands late would undo what the case does next.
   */
  async openProfile(deck, profile) {
    await this.rail().getByRole('button', { name: deck }).first().click();
    await this.rail().getByRole('button', { name: profile }).click();
    await eventually(async () => {
      assert.equal(await this.profileName().inputValue(), profile);
      assert.ok(![...this.waiting.values()].includes('profile'), 'a profile is still on its way');
    });
  }

  slot(n) {
    return this.page.getByRole('button', { name: new RegExp(`^Key ${n} · `) });
  }
  entry(label) {
    return this.page.getByRole('region', { name: 'Actions' }).getByRole('button', { name: label, exact: true });
  }
  menuItem(name) {
    return this.page.getByRole('menu').getByRole('menuitem', { name });
  }
  toast() {
    return this.page.getByRole('alert');
  }
  profileName() {
    return this.page.getByRole('textbox', { name: 'Profile name' });
  }
  rail() {
    return this.page.getByRole('navigation', { name: 'Decks and profiles' });
  }
  inspector() {
    return this.page.getByRole('complementary', { name: 'Key settings' });
  }
  /** The text of the profile file `file` in the profiles folder. */
  profileText(file) {
    return readFileSync(join(this.profilesDir, file), 'utf8');
  }
  /** The profile files on disk, by the name they hold. */
  profilesOnDisk() {
    const out = new Map();
    for (const f of readdirSync(this.profilesDir)) {
      if (!f.endsWith('.json')) continue;
      try {
        const p = JSON.parse(readFileSync(join(this.profilesDir, f), 'utf8'));
        out.set(p.name, p);
      } catch { /* a file being replaced */ }
    }
    return out;
  }
}

/** Chooses in the list picker labelled `label`, through its search box when it has one. */
export async function choose(scope, label, option) {
  await scope.getByRole('button', { name: new RegExp(`^${label}`) }).click();
  const search = scope.getByRole('searchbox', { name: `Search ${label.toLowerCase()}`, exact: true });
  if (await search.count()) await search.fill(option);
  await scope.getByRole('option', { name: option, exact: true }).first().click();
}

/** The time of the latest input `keysOvertakenByClicks` gave, in seconds. */
let givenUntil = 0;

/**
 * A busy window hands clicks on while keys typed before them still wait, as the window's own
 * input does: `keys` were typed one after another, then each of `targets` was clicked `apart`
 * seconds after the one before. Each click reaches the page first, followed by its share of
 * the keys, each with the time it was typed. `between` runs after the first click and before
 * the keys.
 */
export async function keysOvertakenByClicks(page, targets, keys, { apart = 0.2, between = async () => {} } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const boxes = [];
  for (const target of targets) boxes.push(await target.boundingBox());
  const codes = { ' ': 32, Backspace: 8, Enter: 13 };
  // Later than every input given before, as the window's own times are.
  const typed = Math.max(Date.now() / 1000 - 1, givenUntil + 0.01);
  const clicked = typed + keys.length * 0.02;
  givenUntil = clicked + (boxes.length - 1) * apart + 0.01;
  let sent = 0;
  for (const [n, { x, y, width, height }] of boxes.entries()) {
    const at = clicked + n * apart;
    for (const [type, when] of [['mousePressed', at], ['mouseReleased', at + 0.01]]) {
      await cdp.send('Input.dispatchMouseEvent', { type, x: x + width / 2, y: y + height / 2, button: 'left', clickCount: 1, timestamp: when });
    }
    if (n === 0) await between();
    const share = n === boxes.length - 1 ? keys.length : Math.round((keys.length * (n + 1)) / boxes.length);
    for (; sent < share; sent++) {
      const key = keys[sent];
      const code = codes[key] ?? key.toUpperCase().charCodeAt(0);
      const text = key === 'Enter' ? '\r' : key.length === 1 ? key : undefined;
      const when = typed + sent * 0.02;
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, text, windowsVirtualKeyCode: code, timestamp: when });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, windowsVirtualKeyCode: code, timestamp: when + 0.005 });
    }
  }
  await cdp.detach();
}
