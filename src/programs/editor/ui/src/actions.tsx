// The form of each action kind, shown under the action pickers of the key inspector, of the
// trigger cards and of the steps of a multi-action. Every change is reported as a new action.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ArgumentsBox, ConfirmButton, Field, ListPicker, NumberField, PathField, Segmented, TextField, useId, useObsInfo, useOwnText,
  type Option,
} from './controls';
import { STEP_ACTIONS, byGroup, entry, uiId, type Json, type JsonObject } from './model/catalogue';
import {
  ADD_OBS, BAD_ADDRESS, MAX_CHORDS, MODIFIERS, addressWarned, captureChord, changeVmTarget, checklistNote, checklistRows,
  chooseScene, chordKey, chordsOf, devicesOf, driveChoices, isTicked, matchingDevice, scenePickerOptions, toggleModifier, untick,
  vmControls, volumeStep, VM_TARGETS, type Device, type Drive,
} from './model/forms';
import { addedNote, keyringWatch, type KeyringWait } from './model/keyring';
import { obsNextStep } from './model/obs';
import { sameProgram } from './model/pages';
import type { Overview, Page, Profile } from './model/profile';
import { portOf } from './model/setup';
import { errorText, type Store } from './model/store';
import { WORDING } from './model/wording';

type Pairs = readonly (readonly [string, string])[];

const MEDIA_KEYS: Pairs = [['playPause', 'Play / pause'], ['next', 'Next track'], ['previous', 'Previous track'],
  ['stop', 'Stop'], ['mute', 'Mute'], ['volumeUp', 'Volume up'], ['volumeDown', 'Volume down']];
const STATISTICS: Pairs = [['cpu', 'CPU load'], ['cpuClock', 'CPU clock'], ['cpuPower', 'CPU power'],
  ['cpuTemp', WORDING.cpuTempLabel], ['memory', 'Memory in use'], ['gpu', 'GPU load'],
  ['gpuTemp', 'GPU temperature'], ['gpuClock', 'GPU clock'], ['gpuMemClock', 'GPU memory clock'],
  ['vram', 'Video memory in use'], ['network', 'Network, down and up'], ['disk', 'Disk space left']];
const WINDOW_OPS: Pairs = [['snapLeft', 'Fills the left half of its screen'], ['snapRight', 'Fills the right half of its screen'],
  ['maximize', 'Maximizes it, or back'], ['minimize', 'Minimizes it'], ['nextMonitor', 'Moves it to the next screen'],
  ['onTop', 'Keeps it on top of other windows, or stops']];
const MOUSE_BUTTONS: Pairs = [['left', 'Left'], ['right', 'Right'], ['middle', 'Middle']];
const MIC_MODES: Pairs = [['toggle', 'Mutes or unmutes'], ['on', 'Mutes it'], ['off', 'Unmutes it']];
const COUNTER_CHANGES: Pairs = [['add', 'Adds to it'], ['subtract', 'Takes away from it'], ['reset', 'Resets it to 0']];
const VOLUME_CHANGES: Pairs = [['mute', 'Mutes or unmutes'], ['up', 'Turns it up'], ['down', 'Turns it down']];
const SOUND_MODES: Pairs = [['playStop', 'Plays it, or stops it while it plays'], ['overlap', 'Plays it again over itself'],
  ['restart', 'Plays it from the start'], ['loop', 'Plays it on repeat until pressed again'],
  ['hold', 'Plays it while the key is held']];
const USAGE_WINDOWS: Pairs = [['fiveHour', '5-hour'], ['sevenDay', 'Weekly']];
const CLIP_PRESSES: Pairs = [['paste', 'Pastes the text kept in it'], ['save', 'Keeps the text on the clipboard now']];
const OBS_STATISTICS: Pairs = [['fps', 'Frames per second'], ['dropped', 'Frames dropped (rendering or encoding lag)'],
  ['cpu', "OBS's CPU use"], ['disk', 'Disk space left'], ['bitrate', 'Stream bitrate'], ['recordTime', 'Recording time'],
  ['streamTime', 'Stream time']];
const OBS_MEDIA: Pairs = [['playPause', 'Play or pause'], ['restart', 'Restart'], ['stop', 'Stop'], ['next', 'Next'],
  ['previous', 'Previous']];

const options = (pairs: Pairs): Option[] => pairs.map(([value, label]) => ({ value, label }));
const str = (v: Json | undefined, fallback = '') => (typeof v === 'string' ? v : fallback);
const num = (v: Json | undefined, fallback: number) => (typeof v === 'number' ? v : fallback);
const strings = (v: Json | undefined) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** A copy of the action with one member set, or left out for undefined. */
function put(action: JsonObject, field: string, value: Json | undefined): JsonObject {
  const next = { ...action };
  if (value === undefined) delete next[field];
  else next[field] = value;
  return next;
}

function Note(props: { children: ComponentChildren }) {
  return <p class="muted small note">{props.children}</p>;
}

function Check(props: { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <label class="check">
      <input type="checkbox" checked={props.checked} disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      {props.label}
    </label>
  );
}

function Picker(props: { label: string; pairs: Pairs; value: string; onChoose: (v: string) => void; placeholder?: string }) {
  return <ListPicker label={props.label} options={options(props.pairs)} value={props.value}
    placeholder={props.placeholder} onChoose={props.onChoose} />;
}

/** A list the form fetches each time it is shown; null until the answer arrives. */
function useList<T>(store: Store, cmd: string, args?: JsonObject, deps: unknown[] = []): T[] | null {
  const [list, setList] = useState<T[] | null>(null);
  useEffect(() => {
    let live = true;
    setList(null);
    store.bridge.call(cmd, args).then((a) => live && Array.isArray(a) && setList(a as T[]), () => {});
    return () => {
      live = false;
    };
  }, deps);
  return list;
}

let installedApps: Promise<{ name: string; path: string }[]> | null = null;

function useInstalledApps(store: Store): { name: string; path: string }[] | null {
  const [apps, setApps] = useState<{ name: string; path: string }[] | null>(null);
  useEffect(() => {
    installedApps ??= store.bridge.call('installed_apps').then((a) => (Array.isArray(a) ? a : []) as { name: string; path: string }[]);
    let live = true;
    installedApps.then((a) => live && setApps(a), () => {
      installedApps = null;
    });
    return () => {
      live = false;
    };
  }, []);
  return apps;
}

export function isAction(v: Json | undefined): v is JsonObject {
  return !!v && typeof v === 'object' && !Array.isArray(v) && typeof v['type'] === 'string';
}

/** The names of the deck's profiles other than the open one. */
export function otherProfiles(overview: Overview | null, profile: Profile): string[] {
  return (overview?.profiles ?? []).filter((p) => p.device === profile.device && p.name !== profile.name).map((p) => p.name);
}

export interface FormProps {
  store: Store;
  action: JsonObject;
  pages: Page[];
  /** The names of the selected deck's other profiles. */
  profiles: string[];
  onChange: (action: JsonObject) => void;
}

function pageOptions(pages: Page[]): Option[] {
  return pages.map((p) => ({ value: p.name, label: p['folder'] === true ? `${p.name} (folder)` : p.name }));
}

export function ActionForm(props: FormProps) {
  const { store, action, pages, profiles, onChange } = props;
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  const type = str(action['type']);
  switch (type) {
    case 'app':
      return <AppForm {...props} />;
    case 'text':
      return (
        <>
          <TextArea label="Text to type" value={str(action['text'])} onChange={(v) => set('text', v)} />
          <Note>Any language and emoji. A new line presses Enter.</Note>
        </>
      );
    case 'multi':
      return <StepEditor {...props} />;
    case 'website':
      return (
        <>
          <TextField label="Address" value={str(action['url'])} onChange={(v) => set('url', v)} />
          {/* A standing hint beside the field, not an alert: the toast is the page's one alert. */}
          {addressWarned(str(action['url'])) && <p class="bad small">{BAD_ADDRESS}</p>}
        </>
      );
    case 'open':
      return <PathField label="File or folder" kind="file" alsoFolder bridge={store.bridge} value={str(action['path'])}
        onChange={(v) => set('path', v)} />;
    case 'run':
      return (
        <>
          <PathField label="Program" kind="program" bridge={store.bridge} value={str(action['command'])}
            onChange={(v) => set('command', v)} />
          <ArgumentsBox value={strings(action['args'])} onChange={(v) => set('args', v)} />
          <PathField label="Start in folder" kind="folder" bridge={store.bridge} value={str(action['cwd'])}
            onChange={(v) => set('cwd', v === '' ? null : v)} />
        </>
      );
    case 'hotkey':
      return <ChordEditor action={action} onChange={onChange} />;
    case 'media':
      return <Picker label="Key" pairs={MEDIA_KEYS} value={str(action['key'])} onChoose={(v) => set('key', v)} />;
    case 'page':
      return (
        <ListPicker label="Go to" value={str(action['to'])} onChoose={(v) => set('to', v)} options={[
          { value: 'next', label: 'Next page (skips folders)' },
          { value: 'previous', label: 'Previous page (skips folders)' },
          { value: 'back', label: 'Back to the page before' },
          ...pageOptions(pages),
        ]} />
      );
    case 'profile':
      return <ListPicker label="Profile" placeholder="Pick a profile" value={str(action['name'])}
        options={profiles.map((p) => ({ value: p, label: p }))} onChoose={(v) => set('name', v)} />;
    case 'clock':
      return (
        <>
          <TextField label="Label under the time (the day when empty)" value={str(action['label'])}
            onChange={(v) => set('label', v)} />
          <Check label="12-hour time" checked={action['twelveHour'] === true} onChange={(on) => set('twelveHour', on)} />
        </>
      );
    case 'stat':
      return <StatForm {...props} />;
    case 'layer':
      return (
        <>
          <ListPicker label="While held, show" placeholder="Pick a page" value={str(action['to'])}
            options={pageOptions(pages)} onChoose={(v) => set('to', v)} />
          <Note>Like a keyboard's Fn key: hold this key and the deck shows that page; let go and it comes back. Make it a folder so next and previous skip it.</Note>
        </>
      );
    case 'click':
      return (
        <>
          <NumberField label="Across (pixels)" min={-100000} value={num(action['x'], 0)} onChange={(v) => set('x', v)} />
          <NumberField label="Down (pixels)" min={-100000} value={num(action['y'], 0)} onChange={(v) => set('y', v)} />
          <Picker label="Button" pairs={MOUSE_BUTTONS} value={str(action['button'], 'left')} onChoose={(v) => set('button', v)} />
          <Note>From the top left of your main screen. Easiest made by recording a multi-action, which notes where you click.</Note>
        </>
      );
    case 'scroll':
      return <NumberField label="Notches (below 0 scrolls down)" min={-100} value={num(action['amount'], -3)}
        onChange={(v) => set('amount', v)} />;
    case 'window':
      return (
        <>
          <Picker label="The window in front" pairs={WINDOW_OPS} value={str(action['do'])} onChoose={(v) => set('do', v)} />
          <Note>Acts on whichever window you were using; pressing a deck key doesn't take the focus away from it.</Note>
        </>
      );
    case 'kill':
      return <KillForm {...props} />;
    case 'clip':
      return (
        <>
          <TextField label="Slot name" value={str(action['slot'])} onChange={(v) => set('slot', v)} />
          <Picker label="A press" pairs={CLIP_PRESSES} value={action['save'] === true ? 'save' : 'paste'}
            onChoose={(v) => set('save', v === 'save' ? true : undefined)} />
          <Note>{`Keys with the same slot name share it. Hold a paste key to keep what's on the clipboard; the key shows the start of it. Text only, kept in ${WORDING.clipsFolder}.`}</Note>
        </>
      );
    case 'counter': {
      const name = str(action['name']).trim() || 'Count';
      return (
        <>
          <TextField label="Counter name" value={str(action['name'])} onChange={(v) => set('name', v)} />
          <Picker label="A press" pairs={COUNTER_CHANGES} value={str(action['change'], 'add')} onChoose={(v) => set('change', v)} />
          {action['change'] !== 'reset' && <NumberField label="By" value={num(action['step'], 1)} onChange={(v) => set('step', v)} />}
          <Note>{`Every key with this name shares the count, so one can add and another take away. It's kept in ${WORDING.countersFolder}${name}.txt: add that file to OBS as a Text source with "Read from file" to show it on stream.`}</Note>
        </>
      );
    }
    case 'claudeStatus':
      return (
        <>
          <Note>{WORDING.claudeStatusNote}</Note>
          <ClaudeBox store={store} />
        </>
      );
    case 'claudeUsage':
      return (
        <>
          <Picker label="Window" pairs={USAGE_WINDOWS} value={str(action['window'], 'fiveHour')} onChoose={(v) => set('window', v)} />
          <Note>How much of your Claude Code 5-hour or weekly limit is used, and when it resets. Needs a Claude Pro, Max or Ultra sign-in.</Note>
          <Note>
            <b>Where the numbers come from:</b> Claude Code shares its limits through its status line, which only runs when
            you use Claude Code in a terminal (typing <code>claude</code>), not in the Claude desktop app. The key shows the
            last numbers a terminal session shared. They count everything on your account, desktop sessions too, but only
            update when a terminal session starts or replies. Until one has, the key shows <b>Waiting</b>.
          </Note>
          <ClaudeBox store={store} />
        </>
      );
    case 'audioOutput':
    case 'audioInput':
      return <DeviceChecklist store={store} action={action} capture={type === 'audioInput'} onChange={onChange} />;
    case 'micMute':
      return (
        <>
          <Picker label="A press" pairs={MIC_MODES} value={str(action['mode'], 'toggle')}
            onChoose={(v) => set('mode', v === 'toggle' ? undefined : v)} />
          <Note>A red bar shows while your default microphone is muted. Unmuted, a meter shows how loud it is whenever an app (a call, OBS) is listening to it.</Note>
        </>
      );
    case 'pushToTalk':
      return <Note>Your default microphone is on only while you hold the key, and muted again when you let go. The meter shows how loud you are.</Note>;
    case 'nowPlaying':
      return <Note>{WORDING.mediaControls}</Note>;
    case 'volume':
      return <VolumeForm {...props} />;
    case 'sound':
      return <SoundForm {...props} />;
    case 'stopSounds':
      return <Note>Stops every sound Corvanel is playing, with a quick fade.</Note>;
    case 'voicemeeter': {
      const target = str(action['target'], 'Strip[0]');
      return (
        <>
          <ListPicker label="Strip or bus" options={VM_TARGETS} value={target} onChoose={(v) => onChange(changeVmTarget(action, v))} />
          <Picker label="A press" pairs={vmControls(target)} value={str(action['control'], 'Mute')} onChoose={(v) => set('control', v)} />
          {action['control'] === 'Gain' && (
            <NumberField label="dB a press (below 0 turns it down)" min={-12} value={num(action['step'], 3)} onChange={(v) => set('step', v)} />
          )}
          <Note>{WORDING.voicemeeterNote}</Note>
        </>
      );
    }
    case 'script':
      return (
        <>
          <PathField label="Program or script" kind="program" bridge={store.bridge} value={str(action['command'])}
            onChange={(v) => set('command', v)} />
          <ArgumentsBox value={strings(action['args'])} onChange={(v) => set('args', v)} />
          <NumberField label="Every (seconds)" value={num(action['every'], 10)} onChange={(v) => set('every', v)} />
          <NumberField label="Stop after (seconds)" value={num(action['timeout'], 5)} onChange={(v) => set('timeout', v)} />
          <Note>The first line it prints shows on the key. A line like "color: #1f7a4d" sets the background.</Note>
        </>
      );
    case 'unsupported':
      return <Note>{`Brought across from Stream Dock (${str(action['from'])}). Corvanel doesn't run this yet, so the key keeps its picture until it does. Pick another action to replace it.`}</Note>;
    case 'obs':
      return <ObsForm {...props} />;
    default:
      return null;
  }
}

function TextArea(props: { label: string; value: string; onChange: (v: string) => void; mono?: boolean }) {
  const id = useId('area');
  const text = useOwnText<HTMLTextAreaElement>(props.value, props.onChange);
  return (
    <div class="field">
      <label class="field-label" for={id}>{props.label}</label>
      <textarea id={id} rows={3} class={props.mono ? 'mono' : undefined} spellcheck={false} {...text.props} />
    </div>
  );
}

function AppForm({ store, action, onChange }: FormProps) {
  const apps = useInstalledApps(store);
  const path = str(action['path']);
  const shown = apps?.find((a) => a.path.toLowerCase() === path.toLowerCase())?.path ?? null;
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  return (
    <>
      <ListPicker label="Installed app" placeholder={apps ? 'Choose an app…' : 'Finding your apps…'} value={shown}
        options={(apps ?? []).map((a) => ({ value: a.path, label: a.name }))} onChoose={(v) => set('path', v)} />
      <PathField label="Or any program file" kind="program" bridge={store.bridge} value={path} onChange={(v) => set('path', v)} />
      {/* An app's arguments are one text, handed on as the user wrote them. */}
      <TextField label="Arguments" value={str(action['args'])} onChange={(v) => set('args', v)} />
      <Check label="When it's already open, bring it to the front" checked={action['focus'] === true}
        onChange={(on) => set('focus', on ? true : undefined)} />
    </>
  );
}

function StatForm({ store, action, onChange }: FormProps) {
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  const metric = str(action['metric'], 'cpu');
  return (
    <>
      <Picker label="Shows" pairs={STATISTICS} value={metric} onChoose={(v) => set('metric', v)} />
      {metric === 'cpuTemp' && <Note>{WORDING.cpuTemp}</Note>}
      {metric === 'disk'
        ? <DrivePicker store={store} drive={str(action['drive'])} onChoose={(v) => set('drive', v)} />
        : <Check label="Show the last minute as a graph" checked={action['graph'] === true}
          onChange={(on) => set('graph', on ? true : undefined)} />}
    </>
  );
}

function DrivePicker(props: { store: Store; drive: string; onChoose: (v: string) => void }) {
  const { shown, options } = driveChoices(props.drive, useList<Drive>(props.store, 'drives') ?? []);
  return (
    <>
      <ListPicker label="Drive" options={options} value={shown} onChoose={props.onChoose} />
      <Note>A red bar shows when less than a tenth of the drive is free.</Note>
    </>
  );
}

function KillForm({ store, action, onChange }: FormProps) {
  const programs = useList<string>(store, 'open_programs') ?? [];
  const program = str(action['program']);
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  return (
    <>
      <ListPicker label="Program" options={programs.map((p) => ({ value: p, label: p }))}
        value={programs.includes(program) ? program : null}
        placeholder={program !== '' ? program : 'Pick an open program'} onChoose={(v) => set('program', v)} />
      <PathField label="Or its program file" kind="program" bridge={store.bridge} value={program} onChange={(v) => set('program', v)} />
      <Check label="Start it again" checked={action['restart'] === true} onChange={(on) => set('restart', on ? true : undefined)} />
      <Note>Closes every copy at once, without asking to save, so keep it for apps that hang or need a fresh start.</Note>
    </>
  );
}

function VolumeForm({ store, action, onChange }: FormProps) {
  const apps = useList<string>(store, 'audio_apps') ?? [];
  const app = str(action['app']);
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  const match = app === '' ? '' : apps.find((a) => sameProgram(a, app));
  const change = str(action['change'], 'mute');
  return (
    <>
      <ListPicker label="Whose volume" value={match ?? app} onChoose={(v) => set('app', v)} options={[
        { value: '', label: WORDING.everything },
        ...(app !== '' && match === undefined ? [{ value: app, label: `${app} (no sound open now)` }] : []),
        ...apps.map((a) => ({ value: a, label: a })),
      ]} />
      <TextField label="Or a program's file name" value={app} onChange={(v) => set('app', v)} />
      <Picker label="A press" pairs={VOLUME_CHANGES} value={change} onChoose={(v) => set('change', v)} />
      {change !== 'mute' && (
        <NumberField label="Step (percent)" value={num(action['step'], 5)} onChange={(v) => set('step', volumeStep(v))} />
      )}
      <Note>The key shows the volume. Apps are found by the sound they have open on your default playback device; drop this on a knob to turn it.</Note>
    </>
  );
}

function devicePicker(label: string, first: string, set: Json | undefined, listed: Device[], onChoose: (d: Device | null) => void) {
  const device = set && typeof set === 'object' && !Array.isArray(set)
    ? { id: str(set['id']), name: str(set['name']) }
    : null;
  const match = device && matchingDevice(device, listed);
  const opts: Option[] = [{ value: '', label: first }];
  if (device && !match) opts.push({ value: device.id, label: `${device.name || device.id} (not plugged in)` });
  for (const l of listed) opts.push({ value: l.id, label: l.name || l.id });
  return (
    <ListPicker label={label} options={opts} value={match?.id ?? device?.id ?? ''}
      onChoose={(v) => onChoose(v === '' ? null : (listed.find((l) => l.id === v) ?? device))} />
  );
}

function SoundForm({ store, action, onChange }: FormProps) {
  const devices = useList<Device>(store, 'audio_devices', { capture: false }) ?? [];
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  const volume = num(action['volume'], 100);
  const duck = typeof action['duck'] === 'number' ? action['duck'] : null;
  const asMember = (d: Device | null) => (d ? { id: d.id, name: d.name } : undefined);
  return (
    <>
      <PathField label="Sound file (MP3, WAV, FLAC or OGG)" kind="sound" bridge={store.bridge} value={str(action['file'])}
        onChange={(v) => set('file', v)} />
      <Picker label="A press" pairs={SOUND_MODES} value={str(action['mode'], 'playStop')} onChoose={(v) => set('mode', v)} />
      {action['mode'] === 'hold' && <Note>On decks that can't tell when a key is let go, a press plays it and the next press stops it.</Note>}
      <label class="field">
        <span class="field-label">{`Volume: ${volume}%`}</span>
        <input type="range" min={0} max={100} value={volume} onInput={(e) => set('volume', Number((e.target as HTMLInputElement).value))} />
      </label>
      <Check label="Turn other apps down while it plays" checked={duck !== null} onChange={(on) => set('duck', on ? 30 : undefined)} />
      {duck !== null && (
        <label class="field">
          <span class="field-label">{`Down to ${duck}% of their volume`}</span>
          <input type="range" min={0} max={90} step={5} value={duck} onInput={(e) => set('duck', Number((e.target as HTMLInputElement).value))} />
        </label>
      )}
      {devicePicker('Plays on', WORDING.defaultDevice, action['output'], devices, (d) => set('output', asMember(d)))}
      {devicePicker('Also plays on', 'Nothing else', action['also'], devices, (d) => set('also', asMember(d)))}
      <Note>{WORDING.soundNote}</Note>
    </>
  );
}

function DeviceChecklist(props: { store: Store; action: JsonObject; capture: boolean; onChange: (a: JsonObject) => void }) {
  const { store, action, capture, onChange } = props;
  const listed = useList<Device>(store, 'audio_devices', { capture }, [capture]);
  const set = devicesOf(action);
  const rows = listed ? checklistRows(listed, set) : [];
  const ticked = rows.filter((r) => isTicked(set, r.device)).length;
  return (
    <fieldset class="field">
      <legend class="field-label">Switch to</legend>
      {listed === null && <p class="muted">Looking for devices…</p>}
      {rows.map(({ device, missing }) => {
        const label = `${device.name || device.id}${missing ? ' (not plugged in)' : ''}`;
        return (
          <Check key={`${device.id}|${missing}`} label={label} checked={isTicked(set, device)}
            onChange={(on) => onChange({ ...action, devices: (on ? [...set, device] : untick(set, device)).map((d) => ({ id: d.id, name: d.name })) })} />
        );
      })}
      <Note>{checklistNote(ticked)}</Note>
    </fieldset>
  );
}

function ClaudeBox(props: { store: Store }) {
  const { bridge } = props.store;
  const [state, setState] = useState<'unknown' | 'yes' | 'no' | 'failed'>('unknown');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const check = () => bridge.call('claude_connected').then((c) => setState(c === true ? 'yes' : 'no'));
  useEffect(() => {
    check().catch((e: unknown) => {
      setState('failed');
      setError(errorText(e));
    });
  }, []);
  const connected = state === 'yes';
  const click = async () => {
    setError(null);
    setBusy(true);
    try {
      await bridge.call(connected ? 'claude_disconnect' : 'claude_connect');
      await check();
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };
  const status = { unknown: 'Checking…', yes: 'Connected', no: 'Not connected', failed: "Couldn't check" }[state];
  return (
    <fieldset class="field group-box">
      <legend>Claude Code</legend>
      <p><span class={connected ? 'dot on' : 'dot'} aria-hidden="true" />{status}</p>
      <button type="button" disabled={busy || state === 'unknown'} onClick={() => void click()}>
        {busy ? (connected ? 'Disconnecting…' : 'Connecting…') : connected ? 'Disconnect' : 'Connect'}
      </button>
      {error && <p class="bad small" role="alert">{error}</p>}
      <Note>Connect lets Claude Code tell Corvanel when it changes and share your usage. It edits Claude Code's settings.json and keeps a backup; Disconnect puts it back.</Note>
    </fieldset>
  );
}

// --- Chords ---------------------------------------------------------------------------------

function ChordEditor(props: { action: JsonObject; onChange: (a: JsonObject) => void }) {
  const chords = chordsOf(props.action);
  const write = (next: string[][]) => props.onChange({ type: 'hotkey', chords: next });
  const setChord = (i: number, chord: string[]) => write(chords.map((c, j) => (j === i ? chord : c)));
  return (
    <div class="field chords">
      {chords.map((chord, i) => (
        <div class="row chord" key={i}>
          {MODIFIERS.map((m) => (
            <button type="button" key={m} aria-pressed={chord.includes(m)}
              onClick={() => setChord(i, toggleModifier(chord, m))}>{m === 'Win' ? WORDING.winKey : m}</button>
          ))}
          <input class="mono" readOnly aria-label="Key: click here and press it" placeholder="Press a key" value={chordKey(chord)}
            onKeyDown={(e) => {
              if (e.key === 'Tab') return;
              e.preventDefault();
              const next = captureChord(chord, e.code, { ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey });
              if (next) setChord(i, next);
            }} />
          {chords.length > 1 && (
            <button type="button" aria-label="Remove this combination" onClick={() => write(chords.filter((_, j) => j !== i))}>×</button>
          )}
        </div>
      ))}
      {chords.length < MAX_CHORDS && <button type="button" onClick={() => write([...chords, []])}>Then press another…</button>}
    </div>
  );
}

// --- Steps ----------------------------------------------------------------------------------

function StepEditor(props: FormProps) {
  const { store, action, onChange } = props;
  const steps = (Array.isArray(action['steps']) ? action['steps'] : []).filter(
    (s): s is JsonObject => !!s && typeof s === 'object' && !Array.isArray(s),
  );
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const write = (next: JsonObject[]) => onChange({ ...action, steps: next });
  const latest = useRef({ steps, recording, write });
  latest.current = { steps, recording, write };

  useEffect(() => {
    const off = store.bridge.onEvent((name) => {
      if (name === 'record-stopped') setRecording(false);
    });
    return () => {
      off();
      if (latest.current.recording) store.bridge.call('record_stop').catch(() => {});
    };
  }, []);

  const record = async () => {
    if (!recording) {
      setError(null);
      try {
        await store.bridge.call('record_start');
        setRecording(true);
      } catch (e) {
        setError(errorText(e));
      }
      return;
    }
    try {
      const got = await store.bridge.call('record_stop');
      setRecording(false);
      const added = Array.isArray(got) ? (got as JsonObject[]) : [];
      if (added.length === 0) setError('Nothing was recorded.');
      latest.current.write([...latest.current.steps, ...added]);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const move = (i: number, j: number) => {
    const next = [...steps];
    [next[i], next[j]] = [next[j]!, next[i]!];
    write(next);
  };
  const stepOptions: Option[] = byGroup(STEP_ACTIONS.filter((e) => e.id !== 'multi')).map((e) => ({
    value: e.id, label: e.label, group: e.group,
  }));

  return (
    <div class="field steps">
      {steps.length === 0 && <Note>No steps yet. Each step runs after the one before; add waits where an app needs a moment.</Note>}
      {steps.map((step, i) => {
        const n = i + 1;
        const wait = step['type'] === 'wait';
        return (
          <div class="card step" key={i}>
            <div class="row">
              <span class="mono small">{wait ? 'Wait' : `Step ${n}`}</span>
              <span class="gap" />
              <button type="button" aria-label={`Move step ${n} up`} disabled={i === 0} onClick={() => move(i, i - 1)}>↑</button>
              <button type="button" aria-label={`Move step ${n} down`} disabled={i === steps.length - 1} onClick={() => move(i, i + 1)}>↓</button>
              <button type="button" aria-label={`Remove step ${n}`} onClick={() => write(steps.filter((_, j) => j !== i))}>✕</button>
            </div>
            {wait ? (
              <NumberField label="Milliseconds" value={num(step['ms'], 500)} onChange={(v) => write(steps.map((s, j) => (j === i ? { ...s, ms: v } : s)))} />
            ) : (
              <>
                <ListPicker label={`Step ${n}`} options={stepOptions} value={uiId(step) ?? ''}
                  onChoose={(v) => {
                    const made = entry(v)?.make();
                    if (made) write(steps.map((s, j) => (j === i ? made : s)));
                  }} />
                <ActionForm {...props} action={step} onChange={(a) => write(steps.map((s, j) => (j === i ? a : s)))} />
              </>
            )}
          </div>
        );
      })}
      <div class="row">
        <button type="button" onClick={() => write([...steps, { type: 'hotkey', chords: [[]] }])}>Add step</button>
        <button type="button" onClick={() => write([...steps, { type: 'wait', ms: 500 }])}>Add wait</button>
        <button type="button" class={recording ? 'danger' : undefined} onClick={() => void record()}>
          {recording ? 'Stop recording' : 'Record…'}
        </button>
      </div>
      {recording && <Note>Recording. Do the steps in any app, then come back and press Stop recording. Typing and clicks in this window aren't recorded.</Note>}
      {error && <p class="bad small" role="alert">{error}</p>}
    </div>
  );
}

// --- OBS ------------------------------------------------------------------------------------

interface Ref {
  name: string;
  uuid: string;
}

interface ObsAnswer {
  connected: boolean;
  status: string;
  /** Said while the connection's password is kept only until Corvanel quits. */
  passwordNote?: string;
  hosts?: { name: string; host: string }[];
  scenes?: Ref[];
  inputs?: Ref[];
  media?: Ref[];
  hotkeys?: string[];
  filters?: Record<string, string[]> | { source: string; filters: string[] }[];
  items?: Record<string, { id: number; name: string }[]>;
}

function refOf(v: Json | undefined): Ref {
  return v && typeof v === 'object' && !Array.isArray(v) ? { name: str(v['name']), uuid: str(v['uuid']) } : { name: '', uuid: '' };
}

function ObsPicker(props: { label: string; refs: Ref[]; value: Json | undefined; onChoose: (r: Ref) => void }) {
  const ref = refOf(props.value);
  const shown = ref.uuid || (ref.name !== '' ? props.refs.find((r) => r.name === ref.name)?.uuid : undefined) || '';
  const opts: Option[] = [
    ...(ref.uuid !== '' && !props.refs.some((r) => r.uuid === ref.uuid) ? [{ value: ref.uuid, label: `${ref.name} (not in OBS now)` }] : []),
    ...props.refs.map((r) => ({ value: r.uuid, label: r.name })),
  ];
  return <ListPicker label={props.label} options={opts} value={shown}
    onChoose={(v) => props.onChoose(props.refs.find((r) => r.uuid === v) ?? { name: '', uuid: '' })} />;
}

function NamePicker(props: { label: string; names: string[]; value: string; first?: string; onChoose: (v: string) => void }) {
  const opts: Option[] = [
    ...(props.first !== undefined ? [{ value: '', label: props.first }] : []),
    ...(props.value !== '' && !props.names.includes(props.value) ? [{ value: props.value, label: `${props.value} (not in OBS now)` }] : []),
    ...props.names.map((n) => ({ value: n, label: n })),
  ];
  return <ListPicker label={props.label} options={opts} value={props.value} onChoose={props.onChoose} />;
}

function filterMap(answer: ObsAnswer | null): Map<string, string[]> {
  const f = answer?.filters;
  const map = new Map<string, string[]>();
  if (Array.isArray(f)) for (const x of f) map.set(x.source, x.filters);
  else if (f) for (const [k, v] of Object.entries(f)) map.set(k, v);
  return map;
}

const MODE_WORDS: Record<string, [string, string]> = {
  mute: ['Mute', 'Unmute'], source: ['Show', 'Hide'], filter: ['On', 'Off'],
};

function ObsForm({ store, action, onChange }: FormProps) {
  const on = str(action['on']);
  const answer = useObsInfo<ObsAnswer>(store.bridge, on, store.state.hidden);
  const [adding, setAdding] = useState(false);
  const [keyringWaits, watchKeyring] = useKeyringWait(store);
  const set = (field: string, value: Json | undefined) => onChange(put(action, field, value));
  const doing = str(action['do']);
  const hosts = answer?.hosts ?? [];
  const hostOptions: Option[] = [
    { value: '', label: WORDING.obsThisComputer },
    ...(on !== '' && !hosts.some((h) => h.name === on) ? [{ value: on, label: `${on} (not added)` }] : []),
    ...hosts.map((h) => ({ value: h.name, label: `${h.name} (${h.host})` })),
    { value: ADD_OBS, label: 'Add OBS on another PC…' },
  ];

  // The connection form gives the focus back to the picker that opened it.
  const hostPicker = useRef<HTMLDivElement>(null);
  const closeForm = () => {
    setAdding(false);
    hostPicker.current?.querySelector('button')?.focus();
  };

  return (
    <>
      <div ref={hostPicker}>
        <ListPicker label="OBS" options={hostOptions} value={adding ? ADD_OBS : on}
          onChoose={(v) => {
            if (v === ADD_OBS) return setAdding(true);
            setAdding(false);
            set('on', v === '' ? undefined : v);
          }} />
      </div>
      {adding && (
        <ObsConnectionForm store={store} onAdded={(name) => {
          closeForm();
          set('on', name);
        }} onCancel={closeForm} />
      )}
      {!adding && on !== '' && (
        // Keyed by the connection: a question asked about one is never answered for another.
        <ConfirmButton key={on} label="Forget this PC" question={`Forget ${on} for every key?`}
          onConfirm={() => void watchKeyring(store.bridge.call('obs_remove', { name: on })).then(() => set('on', undefined), () => {})} />
      )}
      {keyringWaits && <KeyringWaiting wait={keyringWaits} />}
      <ObsStatus answer={answer} />
      {on !== '' && answer?.passwordNote && <p class="small" role="note">{answer.passwordNote}</p>}
      {on === '' && (
        <Check label="Start OBS if it's closed, then do this once it's ready" checked={action['startObs'] === true}
          onChange={(v) => set('startObs', v ? true : undefined)} />
      )}
      <ObsFields action={action} answer={answer} on={on} store={store} set={set} onChange={onChange} />
      {'mode' in action && (
        <Field label="When pressed">
          <Segmented label="When pressed" value={str(action['mode'], 'toggle')} onChoose={(v) => set('mode', v)} options={[
            { value: 'toggle', label: 'Toggle' },
            { value: 'on', label: (MODE_WORDS[doing] ?? ['Start', 'Stop'])[0] },
            { value: 'off', label: (MODE_WORDS[doing] ?? ['Start', 'Stop'])[1] },
          ]} />
        </Field>
      )}
      {(doing === 'record' || doing === 'stream') && (
        <>
          <Check label="Hold to stop, so a stray press can't end it" checked={action['hold'] !== false}
            onChange={(v) => set('hold', v)} />
          {action['hold'] !== false && (
            <HoldSeconds value={action['holdSecs']} onChange={(v) => set('holdSecs', v)} />
          )}
        </>
      )}
      {doing === 'scene' && <Note>In studio mode the scene goes to preview. Red border: on air. Green: in preview.</Note>}
    </>
  );
}

/** "Hold for (seconds)": a number sets it, an empty field leaves it out. */
function HoldSeconds(props: { value: Json | undefined; onChange: (v: number | undefined) => void }) {
  const text = useOwnText<HTMLInputElement>(typeof props.value === 'number' ? String(props.value) : '', (t) =>
    props.onChange(t.trim() === '' || !Number.isFinite(Number(t)) ? undefined : Number(t)));
  return (
    <label class="field">
      <span class="field-label">Hold for (seconds)</span>
      <input type="number" min={0.2} max={5} step={0.1} placeholder="0.6" {...text.props} />
    </label>
  );
}

/**
 * The connection's state, and the next step where the state alone doesn't say it. It keeps the
 * room of its longest texts, so the controls under it stay put as the state changes.
 */
function ObsStatus(props: { answer: ObsAnswer | null }) {
  const { answer } = props;
  const step = answer && !answer.connected ? obsNextStep(answer.status) : null;
  return (
    <div class="obs-status small" role="status">
      <p><span class={answer?.connected ? 'dot on' : 'dot'} aria-hidden="true" />{answer?.status || 'Looking for OBS…'}</p>
      {step && <p class="muted">{step}</p>}
    </div>
  );
}

function ObsFields(props: {
  action: JsonObject; answer: ObsAnswer | null; on: string; store: Store;
  set: (field: string, value: Json | undefined) => void; onChange: (a: JsonObject) => void;
}) {
  const { action, answer, on, store, set, onChange } = props;
  const scenes = answer?.scenes ?? [];
  switch (str(action['do'])) {
    case 'scene': {
      const slot = typeof action['slot'] === 'number' ? action['slot'] : null;
      const scene = refOf(action['scene']);
      return (
        <>
          <ListPicker label="Scene" options={scenePickerOptions(scenes, scene, slot)} value={slot !== null ? `#${slot}` : scene.uuid}
            onChoose={(v) => onChange(chooseScene(action, v, scenes))} />
          <Check label="Show a live picture of the scene (off: the key's icon)" checked={action['preview'] !== false}
            onChange={(v) => set('preview', v ? undefined : false)} />
        </>
      );
    }
    case 'stats':
      return <Picker label="Shows" pairs={OBS_STATISTICS} value={str(action['metric'], 'fps')} onChoose={(v) => set('metric', v)} />;
    case 'hotkey':
      return <NamePicker label="Hotkey" names={answer?.hotkeys ?? []} value={str(action['name'])} onChoose={(v) => set('name', v)} />;
    case 'filter': {
      const filters = filterMap(answer);
      const source = str(action['source']);
      return (
        <>
          <NamePicker label="Scene or source" names={[...filters.keys()]} value={source}
            onChoose={(v) => onChange({ ...action, source: v, filter: '' })} />
          <NamePicker label="Filter" names={filters.get(source) ?? []} value={str(action['filter'])} onChoose={(v) => set('filter', v)} />
        </>
      );
    }
    case 'media':
      return (
        <>
          <ObsPicker label="Media source" refs={answer?.media ?? []} value={action['input']} onChoose={(r) => set('input', { ...r })} />
          <Picker label="When pressed" pairs={OBS_MEDIA} value={str(action['control'], 'playPause')} onChoose={(v) => set('control', v)} />
        </>
      );
    case 'screenshot': {
      const names = [...new Set([...scenes.map((s) => s.name),
        ...Object.values(answer?.items ?? {}).flatMap((list) => list.map((i) => i.name))])];
      return (
        <>
          <NamePicker label="Of" first="What's on air" names={names} value={str(action['source'])} onChoose={(v) => set('source', v)} />
          {on !== ''
            ? <TextField label={`Folder on ${on}`} value={str(action['folder'])} onChange={(v) => set('folder', v)} />
            : <PathField label="Folder (Pictures when empty)" kind="folder" bridge={store.bridge} value={str(action['folder'])}
              onChange={(v) => set('folder', v)} />}
        </>
      );
    }
    case 'vendor':
      return (
        <>
          <TextField label="Plugin (vendor name)" value={str(action['vendor'])} onChange={(v) => set('vendor', v)} />
          <TextField label="Request" value={str(action['request'])} onChange={(v) => set('request', v)} />
          <TextArea label="Data (JSON)" mono value={str(action['data'])} onChange={(v) => set('data', v)} />
          <Note>{'For example Advanced Scene Switcher: plugin AdvancedSceneSwitcher, request AdvancedSceneSwitcherMessage, data {"message": "go"}.'}</Note>
        </>
      );
    case 'mute':
      return (
        <>
          <ObsPicker label="Audio input" refs={answer?.inputs ?? []} value={action['input']} onChoose={(r) => set('input', { ...r })} />
          <Note>Shows the input's level along the bottom while it's on the deck.</Note>
        </>
      );
    case 'source': {
      const scene = refOf(action['scene']);
      const items = answer?.items?.[scene.uuid] ?? [];
      const item = num(action['item'], 0);
      const opts: Option[] = [
        ...(item !== 0 && !items.some((i) => i.id === item) ? [{ value: String(item), label: `${str(action['name'])} (not in OBS now)` }] : []),
        ...items.map((i) => ({ value: String(i.id), label: i.name })),
      ];
      return (
        <>
          <ObsPicker label="Scene" refs={scenes} value={action['scene']}
            onChoose={(r) => onChange({ ...action, scene: { ...r }, item: 0, name: '' })} />
          <ListPicker label="Source" options={opts} value={item !== 0 ? String(item) : null}
            onChoose={(v) => {
              const found = items.find((i) => String(i.id) === v);
              onChange({ ...action, item: found?.id ?? 0, name: found?.name ?? '' });
            }} />
        </>
      );
    }
    default:
      return null;
  }
}

/** What a call watched through the second member waits on, once it has waited on the keyring past its moment. */
function useKeyringWait(store: Store): [KeyringWait | null, <T>(call: Promise<T>) => Promise<T>] {
  const [wait, setWait] = useState<KeyringWait | null>(null);
  const [watch] = useState(() => keyringWatch(() => store.bridge.call('keyring_wait'), setWait, store.timers));
  return [wait, watch];
}

function KeyringWaiting(props: { wait: KeyringWait }) {
  return <p class="small" role="status">{props.wait === 'locked' ? WORDING.keyringLocked : WORDING.keyringUnanswered}</p>;
}

/** The framed form that adds OBS on another computer. */
export function ObsConnectionForm(props: { store: Store; onAdded: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  const [host, setHost] = useState('');
  // The port as typed: a redraw while it is being typed (the OBS status is polled) must not
  // put the last committed number back under the cursor.
  const [portText, setPortText] = useState('4455');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [keyringWaits, watchKeyring] = useKeyringWait(props.store);
  const id = useId('password');
  const add = () =>
    watchKeyring(props.store.bridge.call('obs_add', { name, host, port: portOf(portText), password })).then(
      (answer) => {
        // No keyring took the password, or the settings couldn't be saved: the user is told it is kept
        // only until Corvanel quits.
        const note = addedNote(answer);
        if (note !== null) props.store.showToast(note);
        props.onAdded(name.trim());
      },
      (e: unknown) => setError(errorText(e)),
    );
  const box = useRef<HTMLFieldSetElement>(null);
  // Opened, the form has the focus in its first field.
  useEffect(() => box.current?.querySelector('input')?.focus(), []);
  return (
    <fieldset class="group-box obs-connection" ref={box} onKeyDown={(e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        props.onCancel();
      } else if (e.key === 'Enter' && !e.isComposing && e.target instanceof HTMLInputElement) {
        // Enter in a field adds; on a button it presses that button.
        e.preventDefault();
        void add();
      }
    }}>
      <legend>OBS on another PC</legend>
      <TextField label="Name, e.g. Stream PC" value={name} onChange={setName} atOnce />
      <TextField label="Address, e.g. 192.168.1.20" value={host} onChange={setHost} atOnce />
      <label class="field">
        <span class="field-label">Port</span>
        <input type="number" min={1} max={65535} value={portText}
          onInput={(e) => setPortText((e.target as HTMLInputElement).value)}
          // Once the field is left it shows the port that will be used.
          onChange={(e) => setPortText(String(portOf((e.target as HTMLInputElement).value)))} />
      </label>
      <div class="field">
        <label class="field-label" for={id}>Password</label>
        <input id={id} type="password" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
      </div>
      <Note>{`In OBS on that PC: Tools, WebSocket Server Settings, Show Connect Info. ${WORDING.keyring}`}</Note>
      {keyringWaits && <KeyringWaiting wait={keyringWaits} />}
      {error && <p class="bad small" role="alert">{error}</p>}
      <div class="row">
        <button type="button" class="primary" onClick={() => void add()}>Add</button>
        <button type="button" onClick={props.onCancel}>Cancel</button>
      </div>
    </fieldset>
  );
}
