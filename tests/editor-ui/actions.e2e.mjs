// End-to-end: every action form of the editor page. Each case puts one kind of action on a key
// of its own, sets values other than a new key's in its form, and checks what the profile file
// then holds; once all are saved, the page is loaded afresh and every form must show its values
// again.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DECK_ENTRY, DECK_MODEL, EditorWorld, choose, emptyProfile, eventually } from './harness.mjs';

// The steps below reach the suite's `world`, made once the cases are known.
const inspector = () => world.inspector();

// --- What a step does in a form, and how the form shows it again ---------------------------

const picker = (form, label, shown) => form.getByRole('button', { name: `${label} ${shown}`, exact: true });

/** Chooses `option` in the list picker `label`; the picker shows it. */
const pick = (label, option) => ({
  fill: (form) => choose(form, label, option),
  shows: (form) => picker(form, label, option).waitFor(),
});
/** The list picker `label` shows `text`, without a choice made. */
const showing = (label, text) => ({ fill: (form) => picker(form, label, text).waitFor(), shows: (form) => picker(form, label, text).waitFor() });
/** Types into the text field or text area `label`. */
const type = (label, value) => {
  const field = (form) => form.getByRole('textbox', { name: label, exact: true });
  return {
    fill: (form) => field(form).fill(value),
    shows: async (form) => assert.equal(await field(form).inputValue(), value),
  };
};
/** Enters `value` in the number field `label`, which then reads `shown`. */
const number = (label, value, shown = value) => {
  const field = (form) => form.getByRole('spinbutton', { name: label, exact: true });
  const shows = (form) => eventually(async () => assert.equal(await field(form).inputValue(), String(shown)));
  return {
    fill: async (form) => {
      await field(form).fill(String(value));
      await shows(form);
    },
    shows,
  };
};
/** Ticks or unticks the check box `label`. */
const tick = (label, on = true) => {
  const box = (form) => form.getByRole('checkbox', { name: label, exact: true });
  return {
    // Two rows may carry one name (two devices of that name, neither plugged in), and a row
    // unticked may go away: a plain click, then.
    fill: async (form) => {
      if ((await box(form).first().isChecked()) !== on) await box(form).first().click();
    },
    shows: async (form) => assert.equal(await box(form).isChecked(), on),
  };
};
/** Chooses `option` of the segmented choice `label`. */
const segment = (label, option) => {
  const button = (form) => form.getByRole('group', { name: label, exact: true }).getByRole('button', { name: option, exact: true });
  return {
    fill: (form) => button(form).click(),
    shows: async (form) => assert.equal(await button(form).getAttribute('aria-pressed'), 'true'),
  };
};
/** Moves the slider whose label starts with `prefix` to `value`; the form then shows `shown`. */
const slide = (prefix, value, shown) => ({
  fill: async (form) => {
    await form.getByRole('slider', { name: new RegExp(`^${prefix}`) }).evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, value);
    await form.getByText(shown, { exact: true }).waitFor();
  },
  shows: (form) => form.getByText(shown, { exact: true }).waitFor(),
});
/** Presses `keys` in the key box of chord `nth`, which then shows `name`. */
const chord = (keys, name, nth = 0) => {
  const box = (form) => form.getByRole('textbox', { name: 'Key: click here and press it' }).nth(nth);
  return {
    fill: async (form) => {
      await box(form).click();
      await world.page.keyboard.press(keys);
      await eventually(async () => assert.equal(await box(form).inputValue(), name));
    },
    shows: async (form) => assert.equal(await box(form).inputValue(), name),
  };
};
/** Answers the next file dialog with `path` and opens it with `button`; the field `label` shows the path. */
const dialog = (button, path, label) => {
  const shows = (form) => eventually(async () =>
    assert.equal(await form.getByRole('textbox', { name: label, exact: true }).inputValue(), path));
  return {
    fill: async (form) => {
      await world.control('pick', path);
      await form.getByRole('button', { name: button, exact: true }).click();
      await shows(form);
    },
    shows,
  };
};
/** Clicks the button `name`. */
const click = (name) => ({ fill: (form) => form.getByRole('button', { name, exact: true }).click(), shows: async () => {} });
/** A text the form shows (a string exactly, or a pattern). */
const seen = (text) => {
  const wait = (form) => form.getByText(text, { exact: true }).first().waitFor();
  return { fill: wait, shows: wait };
};
/** No control of `role` (a button, a check box) named `name` in the form. */
const absent = (role, name) => {
  const none = (form) => eventually(async () => assert.equal(await form.getByRole(role, { name, exact: true }).count(), 0));
  return { fill: none, shows: none };
};
/** The key's saved action holds `fields` by now (one set to undefined: left out): a check half-way through a case. */
const saved = (fields) => ({
  fill: (form, at) => eventually(() => assert.deepEqual(savedAction(at), JSON.parse(JSON.stringify({ ...savedAction(at), ...fields })))),
  shows: async () => {},
});
/** A step whose result a later step of the case replaces, so it is not looked for again. */
const once = (step) => ({ fill: step.fill, shows: async () => {} });

const NO_REF = { name: '', uuid: '' };
const OBS_STARTS = "Start OBS if it's closed, then do this once it's ready";

// One row per form: the library entry that makes the key (or, with `seed`, the action it has
// in the file already), the steps in its form, and the action the file must then hold.
const ROWS = [
  // System
  { entry: 'Open app', steps: [pick('Installed app', 'Text Editor'), type('Arguments', '--new-window'),
    tick("When it's already open, bring it to the front", false)],
  file: { type: 'app', path: '/usr/bin/gedit', args: '--new-window' } },
  { entry: 'Type text', steps: [type('Text to type', 'Hello\nWorld')], file: { type: 'text', text: 'Hello\nWorld' } },
  { entry: 'Website', steps: [type('Address', 'example .com'), seen('Start with https:// and use no spaces or commas.')],
    file: { type: 'website', url: 'example .com' } },
  { entry: 'Open file or folder', steps: [dialog('Choose folder…', '/home/me/Videos', 'File or folder')],
    file: { type: 'open', path: '/home/me/Videos' } },
  { entry: 'Hotkey', steps: [once(absent('button', 'Remove this combination')), chord('Control+Shift+K', 'K'), click('Super'), click('Then press another…'), chord('Alt+F4', 'F4', 1),
    click('Then press another…'), absent('button', 'Then press another…'), chord('Numpad5', '0x65', 2)],
  file: { type: 'hotkey', chords: [['Ctrl', 'Shift', 'Win', 'K'], ['Alt', 'F4'], ['0x65']] } },
  { entry: 'Window', steps: [pick('The window in front', 'Minimizes it')], file: { type: 'window', do: 'minimize' } },
  // No program is open here: the picker shows the one typed.
  { entry: 'Close or restart app', steps: [type('Or its program file', 'firefox'), showing('Program', 'firefox'),
    tick('Start it again', false)],
  file: { type: 'kill', program: 'firefox' } },
  { entry: 'Clipboard slot', steps: [type('Slot name', 'Notes'), pick('A press', 'Keeps the text on the clipboard now')],
    file: { type: 'clip', slot: 'Notes', save: true } },
  { entry: 'Mouse click', steps: [number('Across (pixels)', -40), number('Down (pixels)', 300), pick('Button', 'Right')],
    file: { type: 'click', x: -40, y: 300, button: 'right' } },
  { entry: 'Mouse wheel', steps: [number('Notches (below 0 scrolls down)', 5)], file: { type: 'scroll', amount: 5 } },
  { entry: 'Deck brightness', steps: [], file: { type: 'brightness' } },

  // Media and audio, with the sound system of AUDIO. The listed "Speakers" stands for both
  // seeded entries of that name (other ids), so unticking it removes both.
  { seed: { type: 'audioOutput', devices: [{ id: 'a', name: 'Speakers' }, { id: 'b', name: 'Speakers' }, { id: 'c', name: 'Headset' }] },
    steps: [once(seen('Each press moves to the next ticked device.')), tick('Speakers', false),
      once(seen('A green bar shows while this device is the one in use.')), tick('Headset (not plugged in)'), tick('Virtual Cable'),
      seen('Each press moves to the next ticked device.'), absent('checkbox', 'Webcam')],
    file: { type: 'audioOutput', devices: [{ id: 'c', name: 'Headset' }, { id: 'out-cable', name: 'Virtual Cable' }] } },
  { seed: { type: 'audioInput', devices: [{ id: 'mic', name: 'USB Mic' }] },
    steps: [once(tick('USB Mic (not plugged in)', false)), once(seen('None ticked: each press moves to the next plugged-in device.')),
      tick('Webcam'), absent('checkbox', 'Virtual Cable')],
    file: { type: 'audioInput', devices: [{ id: 'in-cam', name: 'Webcam' }] } },
  { entry: 'Media key', steps: [pick('Key', 'Next track')], file: { type: 'media', key: 'next' } },
  { entry: 'Mic mute', steps: [pick('A press', 'Mutes it')], file: { type: 'micMute', mode: 'on' } },
  { entry: 'Push to talk', steps: [seen(/^Your default microphone is on only while you hold the key/)], file: { type: 'pushToTalk' } },
  { entry: 'Now playing', steps: [seen(/^Shows the cover and title of what's playing/)], file: { type: 'nowPlaying' } },
  // A typed name shows the listed program it matches, whatever its case and ".exe".
  { entry: 'App volume', steps: [once(type("Or a program's file name", 'firefox')), once(showing('Whose volume', 'firefox (no sound open now)')),
    once(type("Or a program's file name", ' VLC.exe')), once(showing('Whose volume', 'vlc')), pick('Whose volume', 'spotify'),
    pick('A press', 'Turns it up'), number('Step (percent)', 150, 100)],
  file: { type: 'volume', app: 'spotify', change: 'up', step: 100 } },
  { seed: { type: 'sound', file: '', mode: 'playStop', volume: 100, output: { id: 'hdmi', name: 'HDMI' } },
    steps: [dialog('Choose file…', '/home/me/ding.wav', 'Sound file (MP3, WAV, FLAC or OGG)'),
      pick('A press', 'Plays it on repeat until pressed again'), slide('Volume', 40, 'Volume: 40%'),
      tick('Turn other apps down while it plays'), saved({ duck: 30 }), slide('Down to', 50, 'Down to 50% of their volume'),
      once(showing('Plays on', 'HDMI (not plugged in)')), once(pick('Plays on', 'The default device')), saved({ output: undefined }),
      pick('Plays on', 'Speakers'), pick('Also plays on', 'Virtual Cable')],
    file: { type: 'sound', file: '/home/me/ding.wav', mode: 'loop', volume: 40, duck: 50,
      output: { id: 'out-spk', name: 'Speakers' }, also: { id: 'out-cable', name: 'Virtual Cable' } } },
  { entry: 'Stop all sounds', steps: [seen('Stops every sound Corvanel is playing, with a quick fade.')], file: { type: 'stopSounds' } },
  { entry: 'Voicemeeter', steps: [once(pick('A press', 'Sends it to A1, or stops')), once(pick('Strip or bus', 'Bus 1')),
    saved({ target: 'Bus[0]', control: 'Mute' }), pick('A press', 'Turns the fader up or down'),
    number('dB a press (below 0 turns it down)', -6), pick('Strip or bus', 'Bus 2')],
  file: { type: 'voicemeeter', target: 'Bus[1]', control: 'Gain', step: -6 } },

  // Live
  { entry: 'Clock', steps: [type('Label under the time (the day when empty)', 'Berlin'), tick('12-hour time')],
    file: { type: 'clock', label: 'Berlin', twelveHour: true } },
  { entry: 'System stat', steps: [pick('Shows', 'Memory in use'), tick('Show the last minute as a graph', false)],
    file: { type: 'stat', metric: 'memory' } },
  // The picker shows the default drive, which stays unset until one is chosen.
  { entry: 'System stat', steps: [pick('Shows', 'Disk space left'), once(showing('Drive', '/ Local disk, 50 GB free of 200 GB')),
    saved({ metric: 'disk', drive: undefined }), pick('Drive', '/media/me/USB USB stick, 2 GB free of 16 GB')],
    file: { type: 'stat', metric: 'disk', graph: true, drive: '/media/me/USB' } },
  { entry: 'Counter', steps: [type('Counter name', 'Deaths'), pick('A press', 'Takes away from it'), number('By', 2),
    seen(/counters\/Deaths\.txt: add that file to OBS/)],
  file: { type: 'counter', name: 'Deaths', change: 'subtract', step: 2 } },
  // Claude Code's settings live in the test server's own folder.
  { entry: 'Claude status', steps: [once(seen('Not connected')), click('Connect'), seen('Connected')],
    file: { type: 'claudeStatus' } },
  { entry: 'Claude usage', steps: [pick('Window', 'Weekly'), seen('Connected')], file: { type: 'claudeUsage', window: 'sevenDay' } },

  // OBS, which isn't running: what the forms offer with no scenes or sources listed.
  { entry: 'OBS scene', steps: [pick('Scene', 'Place 3'), tick("Show a live picture of the scene (off: the key's icon)", false)],
    file: { type: 'obs', do: 'scene', scene: NO_REF, slot: 3, preview: false } },
  { entry: 'OBS record', steps: [segment('When pressed', 'Start'), tick("Hold to stop, so a stray press can't end it", false)],
    file: { type: 'obs', do: 'record', mode: 'on', hold: false } },
  { entry: 'OBS stream', steps: [number('Hold for (seconds)', 1.5), tick(OBS_STARTS)],
    file: { type: 'obs', startObs: true, do: 'stream', mode: 'toggle', holdSecs: 1.5 } },
  { entry: 'OBS audio mute', steps: [segment('When pressed', 'Unmute')], file: { type: 'obs', do: 'mute', input: NO_REF, mode: 'off' } },
  { entry: 'Show or hide source', steps: [segment('When pressed', 'Hide')],
    file: { type: 'obs', do: 'source', scene: NO_REF, item: 0, name: '', mode: 'off' } },
  { entry: 'Studio mode', steps: [tick(OBS_STARTS)], file: { type: 'obs', startObs: true, do: 'studioMode' } },
  { entry: 'Preview to air', steps: [tick(OBS_STARTS)], file: { type: 'obs', startObs: true, do: 'transition' } },
  { entry: 'Pause recording', steps: [tick(OBS_STARTS)], file: { type: 'obs', startObs: true, do: 'pauseRecord' } },
  { entry: 'Replay buffer', steps: [segment('When pressed', 'Stop')], file: { type: 'obs', do: 'replayBuffer', mode: 'off' } },
  { entry: 'Save replay', steps: [tick(OBS_STARTS)], file: { type: 'obs', startObs: true, do: 'saveReplay' } },
  { entry: 'Virtual camera', steps: [segment('When pressed', 'Start')], file: { type: 'obs', do: 'virtualCam', mode: 'on' } },
  { entry: 'OBS stats', steps: [pick('Shows', 'Stream bitrate')], file: { type: 'obs', do: 'stats', metric: 'bitrate' } },
  { entry: 'Filter on or off', steps: [segment('When pressed', 'Off')],
    file: { type: 'obs', do: 'filter', source: '', filter: '', mode: 'off' } },
  { entry: 'Media source', steps: [pick('When pressed', 'Stop')], file: { type: 'obs', do: 'media', input: NO_REF, control: 'stop' } },
  // Adds OBS on another computer from the form; a folder there is a plain text.
  { entry: 'Screenshot', steps: [once(pick('OBS', 'Add OBS on another PC…')), once(type('Name, e.g. Stream PC', 'Stream PC')),
    once(type('Address, e.g. 192.168.1.20', '127.0.0.1')), click('Add'), pick('OBS', 'Stream PC (127.0.0.1)'),
    type('Folder on Stream PC', 'D:\\Clips')],
  file: { type: 'obs', on: 'Stream PC', do: 'screenshot', source: '', folder: 'D:\\Clips' } },
  { entry: 'OBS hotkey', steps: [pick('OBS', 'Stream PC (127.0.0.1)')], file: { type: 'obs', on: 'Stream PC', do: 'hotkey', name: '' } },
  { entry: 'OBS plugin request', steps: [type('Plugin (vendor name)', 'AdvancedSceneSwitcher'),
    type('Request', 'AdvancedSceneSwitcherMessage'), type('Data (JSON)', '{"message": "go"}')],
  file: { type: 'obs', do: 'vendor', vendor: 'AdvancedSceneSwitcher', request: 'AdvancedSceneSwitcherMessage', data: '{"message": "go"}' } },

  // Pages
  { entry: 'Go to page', steps: [pick('Go to', 'Second')], file: { type: 'page', to: 'Second' } },
  { entry: 'Hold for page', steps: [pick('While held, show', 'Shortcuts (folder)')], file: { type: 'layer', to: 'Shortcuts' } },
  { entry: 'Page number', steps: [], file: { type: 'pageIndicator' } },
  { entry: 'Switch profile', steps: [pick('Profile', 'Other')], file: { type: 'profile', name: 'Other' } },

  // Make your own
  // A program started here never gets a terminal window: the form has no check box for it,
  // and the profile keeps the value it has.
  { seed: { type: 'run', command: '', args: [], cwd: null, hidden: true },
    steps: [type('Program', '/usr/bin/notify-send'), type('Arguments, one per line', 'Hello\nWorld'),
      dialog('Choose folder…', '/tmp', 'Start in folder'), absent('checkbox', /terminal window/)],
  file: { type: 'run', command: '/usr/bin/notify-send', args: ['Hello', 'World'], cwd: '/tmp', hidden: true } },
  { entry: 'Multi-action', steps: [once(seen('No steps yet. Each step runs after the one before; add waits where an app needs a moment.')),
    click('Add step'), once(pick('Step 1', 'Type text')), once(type('Text to type', 'hi')), click('Add wait'),
    number('Milliseconds', 250), click('Move step 2 up'), saved({ steps: [{ type: 'wait', ms: 250 }, { type: 'text', text: 'hi' }] }),
    pick('Step 2', 'Media key'), pick('Key', 'Mute')],
  file: { type: 'multi', steps: [{ type: 'wait', ms: 250 }, { type: 'media', key: 'mute' }] } },
  { entry: 'Script key', steps: [type('Program or script', '/home/me/bin/weather'), type('Arguments, one per line', '--short'),
    number('Every (seconds)', 60), number('Stop after (seconds)', 20)],
  file: { type: 'script', command: '/home/me/bin/weather', args: ['--short'], every: 60, timeout: 20 } },
];

// Each case on a key of its own: the three-row deck's fifteen keys with a button (its right
// column is screens only), over as many pages as it takes. A folder page follows, for the page
// pickers.
const BUTTONS = [1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17];
const CASES = ROWS.map((row, i) => ({
  ...row,
  name: `${row.entry ?? row.seed.type}: ${JSON.stringify(row.file)}`,
  page: Math.floor(i / BUTTONS.length),
  slot: BUTTONS[i % BUTTONS.length],
}));
const PAGES = ['First', 'Second', 'Third', 'Fourth'];
assert.ok(CASES.length <= PAGES.length * BUTTONS.length);

function savedAction(c) {
  return JSON.parse(world.profileText('Actions.json')).pages[c.page].keys[String(c.slot - 1)]?.action;
}

// Waits until the page and the key are shown as chosen, so the form looked at is this key's
// and not the one before (forms of one shape would pass each other's checks).
async function openKey(c) {
  const tab = { name: PAGES[c.page], exact: true };
  await world.page.getByRole('tab', tab).click();
  await world.page.getByRole('tab', { ...tab, selected: true }).waitFor();
  await world.slot(c.slot).click();
  await world.page.getByRole('button', { name: new RegExp(`^Key ${c.slot} · `), pressed: true }).waitFor();
}

const world = new EditorWorld({
  profiles: {
    'Actions.json': {
      name: 'Actions',
      device: DECK_MODEL,
      pages: [
        ...PAGES.map((name, p) => ({
          name,
          keys: Object.fromEntries(CASES.filter((c) => c.page === p && c.seed).map((c) => [String(c.slot - 1), { action: c.seed }])),
        })),
        { name: 'Shortcuts', folder: true, keys: {} },
      ],
    },
    'Other.json': emptyProfile('Other'),
  },
});
const GB = 2 ** 30;
const DRIVES = [{ letter: '/', name: '', free: 50 * GB, total: 200 * GB }, { letter: '/media/me/USB', name: 'USB stick', free: Math.round(1.6 * GB), total: 16 * GB }];
const AUDIO = {
  outputs: [{ id: 'out-spk', name: 'Speakers' }, { id: 'out-cable', name: 'Virtual Cable' }],
  inputs: [{ id: 'in-cam', name: 'Webcam' }],
  programs: ['vlc', 'spotify'],
};

before(async () => {
  await world.start();
  // A step that can't find its control fails in seconds, not in the default half minute.
  world.page.setDefaultTimeout(10_000);
  await world.control('apps', JSON.stringify([{ name: 'Text Editor', path: '/usr/bin/gedit' }]));
  await world.control('drives', JSON.stringify(DRIVES));
  await world.control('audio', JSON.stringify(AUDIO));
  await world.openProfile(DECK_ENTRY, 'Actions');
});

after(() => world.stop());

test('every action form saves what it is given', async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await openKey(c);
      if (c.entry) await choose(inspector(), 'Action', c.entry);
      for (const step of c.steps) await step.fill(inspector(), c);
      await eventually(() => assert.deepEqual(savedAction(c), c.file));
    });
  }
});

test('every action form shows its saved values again after a reload', async (t) => {
  await world.page.reload();
  await world.openProfile(DECK_ENTRY, 'Actions');
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await openKey(c);
      for (const step of c.steps) await step.shows(inspector());
    });
  }
});

test('a recording that brings nothing back, or that closing the window ends, adds no steps', async () => {
  const multi = CASES.find((c) => c.entry === 'Multi-action');
  await openKey(multi);
  const form = inspector();
  await form.getByRole('button', { name: 'Record…' }).click();
  await form.getByRole('button', { name: 'Stop recording' }).click();
  await form.getByText('Nothing was recorded.').waitFor();
  await form.getByRole('button', { name: 'Record…' }).click();
  await form.getByRole('button', { name: 'Stop recording' }).waitFor();
  await world.control('close', '');
  await form.getByRole('button', { name: 'Record…' }).waitFor();
  // The next edit saves the steps the form holds now: still only the two of before.
  await number('Milliseconds', 300).fill(form);
  await eventually(() => assert.deepEqual(savedAction(multi).steps, [{ type: 'wait', ms: 300 }, { type: 'media', key: 'mute' }]));
});

test('a recording adds the chords, clicks and scrolls it saw after the steps the form holds', async () => {
  const multi = CASES.find((c) => c.entry === 'Multi-action');
  await openKey(multi);
  const form = inspector();
  const before = savedAction(multi).steps;
  await form.getByRole('button', { name: 'Record…' }).click();
  await form.getByRole('button', { name: 'Stop recording' }).waitFor();
  await world.control('input', JSON.stringify([
    { kind: 'keyDown', vk: 0x11 }, { kind: 'keyDown', vk: 0x43 }, { kind: 'keyUp', vk: 0x43 }, { kind: 'keyUp', vk: 0x11 },
    { kind: 'button', button: 0, x: 640, y: 360 }, { kind: 'wheel', notches: -2 },
  ]));
  await form.getByRole('button', { name: 'Stop recording' }).click();
  await form.getByRole('button', { name: 'Record…' }).waitFor();
  // The inputs come within microseconds; a wait between them only if the machine stalled.
  const added = () => savedAction(multi).steps.slice(before.length).filter((step) => step.type !== 'wait');
  await eventually(() => assert.deepEqual(added(), [{ type: 'hotkey', chords: [['Ctrl', 'C']] },
    { type: 'click', x: 640, y: 360, button: 'left' }, { type: 'scroll', amount: -2 }]));
  assert.deepEqual(savedAction(multi).steps.slice(0, before.length), before);
  // The form shows them as steps of its own.
  await form.getByRole('button', { name: `Remove step ${savedAction(multi).steps.length}`, exact: true }).waitFor();
});
