// The key inspector: the selected slot's states, action, hold action, look, icon and picture.

import { WORDING } from './model/wording';
import { ActionForm, isAction, otherProfiles } from './actions';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Field, ListPicker, Segmented, Slider, SwatchRow, pickPath, useOwnText, type Option } from './controls';
import { keyCommands, testPress } from './grid';
import {
  CATALOGUE, STEP_ACTIONS, VALUE_TYPES, actionType, byGroup, entry, isDeckOnly, labelOf, uiId, type Entry, type Json,
} from './model/catalogue';
import { hasOwnLook, withSecondState, withoutOwnLook } from './model/edits';
import {
  KNOB_BASE, hasScreen, isScreenOnly, slotName, themeName, themeRecord, type Deck, type Key, type Profile,
} from './model/profile';
import { type Store } from './model/store';

export interface ColourRow {
  label: string;
  name: string;
  field: string;
  colours: string[];
  theme: 'text' | 'background' | 'icon';
  themeLabel: string;
  fallback: { colour: string; label: string };
}

export const COLOUR_ROWS: ColourRow[] = [
  {
    label: 'Text colour', name: 'Text', field: 'textColor', colours: ['#F0F2F5', '#14171C', '#BEF264', '#F2A33A', '#F87171'],
    theme: 'text', themeLabel: "Theme's text colour", fallback: { colour: '#F0F2F5', label: 'White text (default)' },
  },
  {
    label: 'Background', name: 'Background', field: 'color',
    colours: ['#17304D', '#12393A', '#2A2350', '#43202A', '#3D2C12', '#252A33'],
    theme: 'background', themeLabel: "Theme's background", fallback: { colour: '#14171C', label: 'Default background' },
  },
  {
    label: 'Icon colour', name: 'Icon', field: 'iconColor', colours: ['#F0F2F5', '#14171C', '#BEF264', '#F2A33A', '#F0504A', '#60A5FA'],
    theme: 'icon', themeLabel: "Theme's icon colour", fallback: { colour: '#F0F2F5', label: 'Default icon colour' },
  },
];
const OWN_ICON_TYPES = new Set(['app', 'open', 'run']);

interface Glyph {
  name: string;
  svg: string;
  tags: string[];
}

const glyphLists = new Map<string, Promise<Glyph[]>>();

function glyphsFor(store: Store, pack: string): Promise<Glyph[]> {
  let list = glyphLists.get(pack);
  if (!list) {
    list = store.bridge.call('glyphs', { pack }).then((g) => g as Glyph[]);
    list.catch(() => glyphLists.delete(pack));
    glyphLists.set(pack, list);
  }
  return list;
}

export function glyphUrl(svg: string): string {
  return `data:image/svg+xml,${encodeURIComponent(svg.replaceAll('currentColor', '#e9ebee'))}`;
}

function set(face: Key, field: string, value: Json | undefined): Key {
  const out = { ...face };
  if (value === undefined) delete out[field];
  else out[field] = value;
  return out;
}

const options = (entries: Entry[]): Option[] => byGroup(entries).map((e) => ({ value: e.id, label: e.label, group: e.group }));

export function EmptyInspector() {
  return (
    <div class="inspector-empty">
      <h2>Key settings</h2>
      <p class="muted">Pick a key on the deck to change what it does and how it looks.</p>
    </div>
  );
}

export function Inspector(props: { store: Store; deck: Deck; profile: Profile; pos: number }) {
  const { store, deck, profile, pos } = props;
  const { page, second, pictures, overview } = store.state;
  const key = profile.pages[page]?.keys?.[String(pos)];
  const stored: Key = key ?? {};
  const face: Key = second ? ((stored['toggle'] as Key | null | undefined) ?? {}) : stored;
  const screenOnly = isScreenOnly(deck, pos);
  const theme = themeRecord(overview, profile);
  const pack = themeName(profile);
  const [fonts, setFonts] = useState<string[]>([]);
  const [preview, setPreview] = useState<string | null>(null);
  const [pressed, setPressed] = useState(false);

  useEffect(() => {
    store.bridge.call('fonts').then((f) => setFonts(f as string[]), () => {});
  }, [profile.name, page, pos]);

  const secondText = second ? JSON.stringify(face) : null;
  const themeText = JSON.stringify(theme);
  useEffect(() => {
    if (secondText === null || !hasScreen(deck, pos)) return;
    return store.drawFace({ device: deck.id, pos, key: face, page: 0, pages: 1, pack, picture: null }, setPreview);
  }, [secondText, deck.id, pos, pack, themeText]);

  const writeKey = (next: Key | null) => {
    const copy = JSON.parse(JSON.stringify(profile)) as Profile;
    const keys = (copy.pages[page]!.keys ??= {});
    if (next === null) delete keys[String(pos)];
    else keys[String(pos)] = next;
    store.edit(copy);
  };
  const writeFace = (next: Key) => writeKey(second ? { ...stored, toggle: next } : next);
  const change = (field: string, value: Json | undefined) => writeFace(set(face, field, value));

  const action = face['action'];
  const id = uiId(action);
  const title = typeof face['title'] === 'string' ? face['title'] : '';
  const heading = title.split('\n')[0] || labelOf(action) || 'Empty key';
  const picture = second ? preview : pictures[pos];

  const allowed = CATALOGUE.filter((e) => e.id !== 'folder' && (screenOnly ? e.flag === 'display'
    : e.flag !== 'holds' || (deck.holds && pos < KNOB_BASE)));
  const actionOptions: Option[] = [
    { value: '', label: 'Nothing: picture and title only' },
    ...(actionType(action) === 'unsupported' ? [{ value: 'unsupported', label: 'Not supported yet' }] : []),
    ...options(allowed),
  ];
  const hold = face['holdAction'];

  const testable = !!action && !isDeckOnly(action);
  const onTest = () => {
    setPressed(true);
    void testPress(store, action).then(() => setTimeout(() => setPressed(false), 600));
  };

  return (
    <div class="inspector-body">
      <div class="inspector-head">
        {picture ? <img class="head-picture" src={picture} alt="" /> : <div class="head-picture empty-key" />}
        <div>
          <div class="mono small">{slotName(deck, pos)}</div>
          <h2>{heading}</h2>
          {screenOnly && <span class="chip static">Screen only, no button</span>}
        </div>
      </div>

      {!screenOnly && (
        <div class="field">
          <label class="check">
            <input
              type="checkbox"
              checked={!!stored['toggle']}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                writeKey(on ? withSecondState(stored) : { ...stored, toggle: null });
                store.setSecond(on);
              }}
            />
            Two states: each press does this state's action, then switches
          </label>
          {!!stored['toggle'] && (
            <Segmented
              label="State to edit"
              value={second ? 'second' : 'first'}
              options={[{ value: 'first', label: 'First state' }, { value: 'second', label: 'Second state' }]}
              onChoose={(v) => store.setSecond(v === 'second')}
            />
          )}
        </div>
      )}

      <ListPicker
        label="Action"
        options={actionOptions}
        value={id ?? ''}
        onChoose={(v) => {
          if (v === 'unsupported') return;
          change('action', v === '' ? null : (entry(v)?.make() ?? null));
        }}
      />
      {isAction(action) && (
        <ActionForm key={`action|${second}|${uiId(action)}`} store={store} action={action} pages={profile.pages}
          profiles={otherProfiles(overview, profile)} onChange={(a) => change('action', a)} />
      )}

      {!screenOnly && deck.holds && (
        <div class="field">
          <ListPicker
            label="When held"
            options={[{ value: '', label: 'Nothing more: holding is a press' }, ...options([...STEP_ACTIONS])]}
            value={uiId(hold) ?? ''}
            onChoose={(v) => change('holdAction', v === '' ? null : (entry(v)?.make() ?? null))}
          />
          {!!hold && <p class="muted small">Hold the key for half a second for this. A quick press still does the action above, as you let go.</p>}
          {isAction(hold) && (
            <ActionForm key={`hold|${second}|${uiId(hold)}`} store={store} action={hold} pages={profile.pages}
              profiles={otherProfiles(overview, profile)} onChange={(a) => change('holdAction', a)} />
          )}
        </div>
      )}

      {hasScreen(deck, pos) && (
        <Look store={store} face={face} theme={theme} fonts={fonts} pack={pack} change={change}
          patch={(fields) => writeFace({ ...face, ...fields })}
          clearLook={() => writeFace(withoutOwnLook(face))} />
      )}

      <div class="inspector-foot">
        <button
          type="button"
          class="primary"
          disabled={!testable}
          title={action && isDeckOnly(action) ? 'This one only does something on the deck' : undefined}
          onClick={onTest}
        >
          {pressed ? 'Pressed' : 'Test press'}
        </button>
        <button
          type="button"
          disabled={!key}
          onClick={() => {
            if (second) {
              writeKey({ ...stored, toggle: null });
              store.setSecond(false);
            } else keyCommands(store, deck, pos).clear();
          }}
        >
          {second ? 'Remove second state' : 'Clear key'}
        </button>
      </div>
    </div>
  );
}

function Look(props: {
  store: Store;
  face: Key;
  theme: ReturnType<typeof themeRecord>;
  fonts: string[];
  pack: string;
  change: (field: string, value: Json | undefined) => void;
  patch: (fields: Record<string, Json>) => void;
  clearLook: () => void;
}) {
  const { store, face, theme, fonts, pack, change, patch, clearLook } = props;
  const num = (v: Json | undefined) => (typeof v === 'number' ? v : null);
  const str = (v: Json | undefined) => (typeof v === 'string' ? v : null);
  const titleSize = num(face['titleSize']);
  const margin = num(face['titleMargin']) ?? theme?.titleMargin ?? 4;
  const titlePos = str(face['titlePos']);
  const font = str(face['font']);
  const icon = str(face['icon']);
  const scale = num(face['pictureScale']);
  const position = titlePos ?? theme?.titlePos ?? null;
  const title = useOwnText<HTMLTextAreaElement>(str(face['title']) ?? '', (text) => change('title', text));
  const valueShowing = VALUE_TYPES.has(actionType(face['action']) ?? '');
  const middle = position === 'middle' || (position === null && icon === null && !valueShowing);

  const swatchRow = (row: ColourRow) => (
    <SwatchRow
      label={row.label}
      name={row.name}
      colours={row.colours}
      base={theme ? { colour: theme[row.theme], label: row.themeLabel } : row.fallback}
      value={str(face[row.field])}
      onChoose={(v) => change(row.field, v)}
    />
  );

  const fontOptions: Option[] = [
    { value: '', label: theme?.font ? `Theme's font (${theme.font})` : WORDING.defaultFont },
    ...(font && !fonts.includes(font) ? [{ value: font, label: `${font} (not installed)` }] : []),
    ...fonts.map((f) => ({ value: f, label: f })),
  ];

  return (
    <div class="look">
      <div class="look-head">
        <h3>Look</h3>
        <button
          type="button"
          disabled={!hasOwnLook(face)}
          title={`Clears this key's own colours, font and title placement${theme ? ', so it follows the theme' : ''}`}
          onClick={clearLook}
        >
          {theme ? 'Use theme' : 'Use defaults'}
        </button>
      </div>
      <Field label="Title">
        <textarea aria-label="Title" rows={2} spellcheck={false} {...title.props} />
      </Field>
      <Field label="Title position">
        <Segmented
          label="Title position"
          value={titlePos ?? 'auto'}
          options={[
            { value: 'auto', label: 'Auto', title: theme?.titlePos ? `The theme's: ${theme.titlePos}` : undefined },
            { value: 'top', label: 'Top' },
            { value: 'middle', label: 'Middle' },
            { value: 'bottom', label: 'Bottom' },
          ]}
          onChoose={(v) => change('titlePos', v === 'auto' ? null : v)}
        />
      </Field>
      <Slider
        label="Title size"
        shown={titleSize !== null ? `${titleSize} px` : theme?.titleSize ? `Theme: ${theme.titleSize} px` : 'Auto'}
        min={8}
        max={48}
        value={titleSize ?? theme?.titleSize ?? 16}
        onChange={(v) => change('titleSize', v)}
        reset={{ label: 'Auto', enabled: titleSize !== null, run: () => change('titleSize', null) }}
      />
      <Slider
        label="Distance from the edge"
        sliderLabel="Title distance from the top or bottom edge"
        shown={`${margin} px`}
        min={0}
        max={30}
        value={margin}
        disabled={middle}
        note={middle ? 'For titles at the top or bottom.' : undefined}
        onChange={(v) => change('titleMargin', v)}
      />
      <ListPicker label="Font" options={fontOptions} value={font ?? ''} onChoose={(v) => change('font', v === '' ? null : v)} />
      {swatchRow(COLOUR_ROWS[0]!)}
      {swatchRow(COLOUR_ROWS[1]!)}
      <IconChooser store={store} face={face} pack={pack} change={change} />
      {swatchRow(COLOUR_ROWS[2]!)}
      <div class="field">
        <span class="field-label">Picture</span>
        <div class="row">
          <button
            type="button"
            onClick={() => void pickPath(store.bridge, 'icon', (path) => change('icon', path), (t) => store.showToast(t))}
          >
            {icon !== null ? 'Change picture…' : 'Choose picture…'}
          </button>
          {icon !== null && (
            <button type="button" onClick={() => patch({ icon: null, pictureScale: null })}>
              Remove
            </button>
          )}
        </div>
      </div>
      {icon !== null && (
        <Slider
          label="Picture size"
          shown={scale === null ? 'Fill' : `${Math.min(200, Math.max(10, scale))}%`}
          min={10}
          max={200}
          step={5}
          value={scale ?? 100}
          onChange={(v) => change('pictureScale', v === 100 ? null : v)}
          reset={{ label: 'Fill', enabled: scale !== null, run: () => change('pictureScale', null) }}
        />
      )}
    </div>
  );
}

function IconChooser(props: { store: Store; face: Key; pack: string; change: (field: string, value: Json | undefined) => void }) {
  const { store, face, pack, change } = props;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [glyphs, setGlyphs] = useState<Glyph[]>([]);
  const searchBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) searchBox.current?.focus();
  }, [open]);
  useEffect(() => {
    let live = true;
    glyphsFor(store, pack).then((g) => live && setGlyphs(g), () => {});
    return () => {
      live = false;
    };
  }, [pack]);
  const glyph = typeof face['glyph'] === 'string' ? face['glyph'] : null;
  const type = actionType(face['action']);
  const ownIcon = OWN_ICON_TYPES.has(type ?? '');
  const current = glyphs.find((g) => g.name === glyph);
  const text = glyph === ''
    ? 'None'
    : glyph === '@app' || (glyph === null && ownIcon && pack !== 'Plain')
      ? WORDING.appIcon
      : (glyph ?? 'The theme\'s icon for this action');
  const needle = search.trim().toLowerCase();
  const shown = glyphs.filter((g) => g.name.includes(needle) || g.tags.some((t) => t.includes(needle)));

  return (
    <div class="field icon-chooser">
      <span class="field-label">Icon</span>
      {/* Two lines' height whatever the icon is called, so the grid below stays where the last click found it. */}
      <div class="row icon-now">
        {current && <img class="glyph small" src={glyphUrl(current.svg)} alt="" />}
        <span class="icon-name">{text}</span>
        <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? 'Done' : 'Choose…'}</button>
      </div>
      <div class="row">
        <button type="button" disabled={glyph === null} onClick={() => change('glyph', null)}>Theme's icon</button>
        {ownIcon && <button type="button" disabled={glyph === '@app'} onClick={() => change('glyph', '@app')}>Its own icon</button>}
        <button type="button" disabled={glyph === ''} onClick={() => change('glyph', '')}>No icon</button>
      </div>
      {typeof face['icon'] === 'string' && <p class="muted small">The key's picture shows instead of an icon.</p>}
      {open && (
        <div>
          <input
            type="search"
            aria-label="Search icons"
            placeholder="Search icons"
            spellcheck={false}
            ref={searchBox}
            value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
          />
          {shown.length === 0 ? (
            <p class="muted">No icons match.</p>
          ) : (
            <div class="glyph-grid">
              {shown.map((g) => (
                <button type="button" key={g.name} title={g.name} aria-label={g.name} aria-pressed={g.name === glyph}
                  onClick={() => change('glyph', g.name)}>
                  <img src={glyphUrl(g.svg)} alt="" />
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
