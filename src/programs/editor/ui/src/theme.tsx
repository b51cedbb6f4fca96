// The theme editor: it takes the key inspector's place in the right column for one theme.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ConfirmButton, ListPicker, Segmented, Slider, SwatchRow, useId } from './controls';
import { COLOUR_ROWS } from './inspector';
import type { Json, JsonObject } from './model/catalogue';
import type { Theme } from './model/profile';
import type { Store } from './model/store';
import { ThemeSession } from './model/theme';
import { WORDING } from './model/wording';
import { copyTheme } from './profiles';

const ROWS: { label: string; name: string; field: string; colours: string[] }[] = COLOUR_ROWS.map((r) => ({
  label: r.label,
  name: r.name,
  field: r.theme,
  colours: r.theme === 'background' ? ['#14171C', '#EDEFF2', ...r.colours] : r.colours,
}));
// The theme's own fields are in the order the editor shows them: Background first.
ROWS.sort((a, b) => (a.field === 'background' ? -1 : b.field === 'background' ? 1 : 0));

export function ThemeEditor(props: { store: Store; theme: Theme; focus: boolean }) {
  const { store, theme } = props;
  const [, redraw] = useState(0);
  const session = useRef<ThemeSession | null>(null);
  const [name, setName] = useState(theme.name);
  const [fonts, setFonts] = useState<string[]>([]);
  const heading = useRef<HTMLHeadingElement>(null);
  const nameId = useId('theme-name');
  const failureId = useId('theme-failure');
  session.current ??= new ThemeSession(theme, theme.builtIn, {
    bridge: store.bridge,
    timers: store.timers,
    moveTheme: (old, work) => store.moveTheme(old, work),
    showToast: (t) => store.showToast(t),
    closed: () => store.set({ theme: null }),
    changed: () => redraw((n) => n + 1),
  });
  const s = session.current;

  useEffect(() => {
    store.bridge.call('fonts').then((f) => Array.isArray(f) && setFonts(f as string[]), () => {});
    if (props.focus) heading.current?.focus();
    return () => void s.flush();
  }, []);

  const v = s.values;
  const num = (x: Json | undefined) => (typeof x === 'number' ? x : null);
  const str = (x: Json | undefined) => (typeof x === 'string' ? x : null);
  const disabled = s.builtIn;
  const titlePos = str(v['titlePos']);
  const titleSize = num(v['titleSize']);
  const iconSize = num(v['iconSize']);
  const font = str(v['font']);
  const close = () => {
    store.set({ theme: null });
    setTimeout(() => document.querySelector<HTMLButtonElement>('.theme-bar .edit-theme')?.focus(), 0);
  };
  const commitName = () => {
    const t = name.trim();
    if (t === s.savedName) setName(t);
    void s.save(t).then((saved) => {
      if (!saved) {
        // One the program refused keeps the typed name in the field, beside its reason, to be
        // mended; one that waits for the profile's changes to be saved (told in the toast) was
        // never tried, and the field shows the name the theme keeps.
        if (s.failure === null) setName(s.savedName);
        return;
      }
      setName(s.savedName);
      // A rename: the editor follows the theme to its new name.
      if (store.state.theme && store.state.theme.name !== s.savedName) store.set({ theme: { name: s.savedName, focus: false } });
      void store.reloadOverview();
    });
  };

  return (
    <div class="inspector-body theme-editor">
      <div class="row">
        <span class="mono small muted">{s.builtIn ? 'Built-in theme' : 'Theme'}</span>
        <span class="gap" />
        <button type="button" aria-label="Close the theme, back to key settings" title="Back to key settings" onClick={close}>✕</button>
      </div>
      <h2 tabIndex={-1} ref={heading}>{s.savedName}</h2>
      {s.builtIn && (
        <div class="field">
          <p>{`${s.savedName} is built in. Make a copy to change it.`}</p>
          <button type="button" class="primary" onClick={() => void copyTheme(store, { ...(theme as unknown as JsonObject), name: theme.name })}>Make a copy</button>
        </div>
      )}
      <div class="field">
        <label class="field-label" for={nameId}>Name</label>
        <input id={nameId} type="text" spellcheck={false} disabled={disabled} value={name}
          aria-describedby={s.failure !== null ? failureId : undefined}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          onBlur={commitName}
          onKeyDown={(e) => {
            if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
            if (e.key === 'Escape') {
              setName(s.savedName);
              s.forgetFailure();
            }
          }} />
        {/* Told in the toast as it came, and here until it is dealt with. */}
        {s.failure !== null && <p id={failureId} class="bad small">{s.failure}</p>}
      </div>
      <fieldset disabled={disabled} class="plain">
        <h3 class="group-label">Colours</h3>
        {ROWS.map((r) => (
          <SwatchRow key={r.field} label={r.label} name={r.name} colours={r.colours} base={null}
            value={str(v[r.field])} onChoose={(c) => c !== null && s.set(r.field, c)} />
        ))}
        <h3 class="group-label">Titles</h3>
        <ListPicker label="Font" value={font ?? ''} onChoose={(f) => s.set('font', f === '' ? null : f)} options={[
          { value: '', label: WORDING.defaultFont },
          ...(font !== null && !fonts.includes(font) ? [{ value: font, label: `${font} (not installed)` }] : []),
          ...fonts.map((f) => ({ value: f, label: f })),
        ]} />
        <Segmented label="Title position" value={titlePos ?? 'auto'} onChoose={(p) => s.set('titlePos', p === 'auto' ? null : p)}
          options={[{ value: 'auto', label: 'Auto' }, { value: 'top', label: 'Top' }, { value: 'middle', label: 'Middle' }, { value: 'bottom', label: 'Bottom' }]} />
        <Slider label="Title size" shown={titleSize !== null ? `${titleSize} px` : 'Auto'} min={8} max={48} value={titleSize ?? 16}
          disabled={disabled} onChange={(n) => s.set('titleSize', n)}
          reset={{ label: 'Auto', enabled: titleSize !== null && !disabled, run: () => s.set('titleSize', null) }} />
        <Slider label="Distance from the edge" sliderLabel="Title distance from the top or bottom edge"
          shown={`${num(v['titleMargin']) ?? 4} px`} min={0} max={30} value={num(v['titleMargin']) ?? 4}
          disabled={disabled || titlePos === 'middle'} onChange={(n) => s.set('titleMargin', n)}
          note={titlePos === 'middle' ? 'For titles at the top or bottom.' : undefined} />
        <h3 class="group-label">Icons</h3>
        <Slider label="Icon size" sliderLabel="Icon size, percent of the key's height" shown={iconSize !== null ? `${iconSize}%` : 'Default'}
          min={20} max={100} step={2} value={iconSize ?? 46} disabled={disabled} onChange={(n) => s.set('iconSize', n)}
          reset={{ label: 'Default', enabled: iconSize !== null && !disabled, run: () => s.set('iconSize', null) }}
          note="The theme's icons and the built-in ones. A key's own picture keeps its size." />
      </fieldset>
      <div class="field">
        <button type="button" onClick={() => store.bridge.call('open_packs_folder').catch(() => {})}>Open themes folder</button>
        <p class="muted small">Add your own SVG icons there, or share a theme by sending its folder.</p>
      </div>
      {!s.builtIn && (
        <div class="inspector-foot">
          <ConfirmButton label="Delete theme" question="Delete for good?" onConfirm={() => void s.delete().then(() => store.reloadOverview())} />
        </div>
      )}
    </div>
  );
}
