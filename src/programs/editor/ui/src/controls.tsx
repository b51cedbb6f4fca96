// Controls every form of the page is built from: list picker, segmented choice, swatch row,
// context menu and two-click confirmation.

import type { ComponentChildren } from 'preact';
import type { Bridge } from './bridge';
import { argumentsText, boundedNumber, joinArguments, splitArguments } from './model/fields';
import { mergeObsReply, obsPollArgs, sameObsAnswer, type ObsCatalogCopy } from './model/obs';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { reportWhenGone, type TextElement } from './typing';

export interface Option {
  value: string;
  label: string;
  group?: string;
}

let nextId = 1;
export function useId(prefix: string): string {
  const ref = useRef('');
  if (!ref.current) ref.current = `${prefix}-${nextId++}`;
  return ref.current;
}

export function ListPicker(props: {
  label?: string;
  /** The label names the picker for assistive technology only: a visible one stands beside it. */
  labelHidden?: boolean;
  options: Option[];
  value: string | null;
  placeholder?: string;
  onChoose: (value: string) => void;
}) {
  const { label, options, value, placeholder, onChoose } = props;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const id = useId('picker');
  const chosen = options.find((o) => o.value === value);
  const searchable = options.length > 8;
  const needle = search.toLowerCase();
  const shown = searchable
    ? options.filter((o) => `${o.group ?? ''} ${o.label}`.toLowerCase().includes(needle))
    : options;
  const groups: string[] = [];
  for (const o of shown) if (!groups.includes(o.group ?? '')) groups.push(o.group ?? '');

  useLayoutEffect(() => {
    if (!open || !list.current) return;
    const target = searchable
      ? list.current.querySelector<HTMLElement>('input')
      : (list.current.querySelector<HTMLElement>('[aria-selected="true"]') ?? list.current.querySelector<HTMLElement>('[role="option"]'));
    target?.focus();
  }, [open]);

  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('mousedown', down, true);
    return () => window.removeEventListener('mousedown', down, true);
  }, [open]);

  const choose = (v: string) => {
    setOpen(false);
    setSearch('');
    button.current?.focus();
    onChoose(v);
  };
  const close = () => {
    setOpen(false);
    setSearch('');
    button.current?.focus();
  };

  return (
    <div
      class="picker"
      ref={root}
      onFocusOut={(e) => {
        const next = (e as FocusEvent).relatedTarget as Node | null;
        if (open && next && !(e.currentTarget as HTMLElement).contains(next)) setOpen(false);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && open) {
          e.stopPropagation();
          close();
        }
      }}
    >
      {label && <span class={props.labelHidden ? 'visually-hidden' : 'field-label'} id={`${id}-label`}>{label}</span>}
      <button
        id={id}
        ref={button}
        type="button"
        class="picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={label ? `${id}-label ${id}-value` : undefined}
        onClick={() => setOpen(!open)}
      >
        <span id={`${id}-value`}>{chosen?.label ?? placeholder ?? 'Choose…'}</span>
        <span aria-hidden="true"> ▾</span>
      </button>
      {open && (
        <div class="picker-list" ref={list}>
          {searchable && (
            <input
              type="search"
              placeholder="Search"
              aria-label={`Search ${(label ?? '').toLowerCase()}`.trim()}
              value={search}
              spellcheck={false}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && shown[0]) {
                  e.preventDefault();
                  choose(shown[0].value);
                }
              }}
            />
          )}
          <div role="listbox" aria-label={label}>
            {shown.length === 0 && <p class="muted">Nothing matches.</p>}
            {groups.map((g) => (
              <div key={g} role="group" aria-label={g || undefined}>
                {g && <div class="picker-group">{g}</div>}
                {shown.filter((o) => (o.group ?? '') === g).map((o) => (
                  <button
                    type="button"
                    key={o.value}
                    role="option"
                    aria-selected={o.value === value}
                    class="picker-option"
                    onClick={() => choose(o.value)}
                  >
                    {o.label}
                  </button>
                ))}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

export function Segmented<T extends string>(props: {
  label: string;
  options: { value: T; label: string; title?: string }[];
  value: T;
  onChoose: (v: T) => void;
}) {
  return (
    <div class="segmented" role="group" aria-label={props.label}>
      {props.options.map((o) => (
        <button
          type="button"
          key={o.value}
          aria-pressed={o.value === props.value}
          title={o.title}
          onClick={() => props.onChoose(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function SwatchRow(props: {
  label: string;
  name: string;
  colours: string[];
  base: { colour: string; label: string } | null;
  value: string | null;
  onChoose: (v: string | null) => void;
}) {
  const { label, name, colours, base, value, onChoose } = props;
  const same = (a: string | null | undefined, b: string | null | undefined) =>
    !!a && !!b && a.toLowerCase() === b.toLowerCase();
  const listed = colours.filter((c) => !base || !same(c, base.colour) || same(c, value));
  return (
    <div class="field">
      <span class="field-label">{label}</span>
      <div class="swatches" role="group" aria-label={label}>
        {base && (
          <button
            type="button"
            class="swatch"
            style={{ background: base.colour }}
            aria-label={base.label}
            title={base.label}
            aria-pressed={value === null}
            onClick={() => onChoose(null)}
          />
        )}
        {listed.map((c) => (
          <button
            type="button"
            key={c}
            class="swatch"
            style={{ background: c }}
            aria-label={`${name} ${c}`}
            title={`${name} ${c}`}
            aria-pressed={same(c, value)}
            onClick={() => onChoose(c)}
          />
        ))}
        <input
          type="color"
          aria-label={`Pick any ${name.toLowerCase()} colour`}
          value={(value ?? base?.colour ?? '#000000').toLowerCase()}
          onInput={(e) => onChoose((e.target as HTMLInputElement).value.toUpperCase())}
        />
      </div>
    </div>
  );
}

export interface MenuItem {
  label: string;
  hint?: string;
  disabled?: boolean;
  danger?: boolean;
  separator?: boolean;
  /** The menu stays open after the item runs (an item that turns into its own question). */
  keepOpen?: boolean;
  run: () => void;
}

export function ContextMenu(props: { x: number; y: number; items: MenuItem[]; label: string; onClose: () => void }) {
  const { items, onClose } = props;
  const menu = useRef<HTMLDivElement>(null);
  const x = Math.max(0, Math.min(props.x, window.innerWidth - 210));
  const y = Math.max(0, Math.min(props.y, window.innerHeight - 16 - 34 * items.length));
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus();
    const down = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', down, true);
    window.addEventListener('keydown', key);
    window.addEventListener('blur', onClose);
    window.addEventListener('resize', onClose);
    return () => {
      window.removeEventListener('mousedown', down, true);
      window.removeEventListener('keydown', key);
      window.removeEventListener('blur', onClose);
      window.removeEventListener('resize', onClose);
    };
  }, [onClose]);
  return (
    <div class="menu" role="menu" aria-label={props.label} ref={menu} style={{ left: `${x}px`, top: `${y}px` }}>
      {items.map((item) => (
        <div key={item.label}>
          {item.separator && <hr />}
          <button
            type="button"
            role="menuitem"
            class={item.danger ? 'danger' : undefined}
            disabled={item.disabled}
            aria-keyshortcuts={item.hint?.replace('Ctrl', 'Control')}
            onClick={() => {
              if (!item.keepOpen) onClose();
              item.run();
            }}
          >
            <span>{item.label}</span>
            {item.hint && <kbd>{item.hint}</kbd>}
          </button>
        </div>
      ))}
    </div>
  );
}

/** A labelled slider showing its value, with an optional button that clears the value. */
export function Slider(props: {
  label: string;
  sliderLabel?: string;
  shown: string;
  min: number;
  max: number;
  step?: number;
  value: number;
  disabled?: boolean;
  note?: string;
  onChange: (v: number) => void;
  reset?: { label: string; enabled: boolean; run: () => void };
}) {
  const { reset } = props;
  return (
    <div class="field">
      <span class="field-label">
        {props.label} <span class="mono">{props.shown}</span>
      </span>
      <div class="row">
        <input
          type="range"
          min={props.min}
          max={props.max}
          step={props.step ?? 1}
          aria-label={props.sliderLabel ?? props.label}
          disabled={props.disabled}
          value={props.value}
          onInput={(e) => props.onChange(Number((e.target as HTMLInputElement).value))}
        />
        {reset && <button type="button" disabled={!reset.enabled} onClick={reset.run}>{reset.label}</button>}
      </div>
      {props.note && <p class="muted small">{props.note}</p>}
    </div>
  );
}

/** How long typing rests before a field reports its text; leaving the field reports it at once. */
export const REPORT_PAUSE_MS = 250;

/**
 * A text field's own text. What is typed stays the field's: it is reported from the field's
 * own value once the typing rests, when the field is left (before the focus lands anywhere
 * else) and when the field goes away, and until then no redraw puts another text under the
 * cursor. A key so costs the page nothing beyond the browser's own editing, and nothing typed
 * waits anywhere but in its field; keys typed into it that reach the page after it went are
 * reported too, so `report` must write into what the field edited as that stands then, not into
 * a copy taken when the field was drawn. A field whose text only goes to its form's own state, which
 * a key or button of the form reads, reports every change at once (`pause` 0). `discard` drops
 * what is typed and not yet reported, and shows the value again.
 */
export function useOwnText<E extends TextElement>(value: string, report: (text: string) => void, pause = REPORT_PAUSE_MS) {
  const field = useRef<E>(null);
  const own = useRef<{ unreported: boolean; timer: ReturnType<typeof setTimeout> | null }>({ unreported: false, timer: null });
  const latest = useRef(report);
  latest.current = report;
  const send = (el: E) => {
    const state = own.current;
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
    if (!state.unreported) return;
    state.unreported = false;
    latest.current(el.value);
  };
  useEffect(() => {
    const el = field.current;
    // Keys typed into the field that reach the page after it went are reported as it would have.
    if (el) reportWhenGone(el, (text) => latest.current(text));
    return () => {
      if (el) send(el);
    };
  }, []);
  const el = field.current;
  return {
    props: {
      ref: field,
      value: el !== null && own.current.unreported ? el.value : value,
      onInput: (e: Event) => {
        const target = e.currentTarget as E;
        const state = own.current;
        state.unreported = true;
        // Text that comes while the field hasn't the focus (a key typed before a click that
        // took the focus away) is reported at once.
        if (pause === 0 || target.ownerDocument.activeElement !== target) return send(target);
        if (state.timer !== null) clearTimeout(state.timer);
        state.timer = setTimeout(() => send(target), pause);
      },
      onBlur: (e: FocusEvent) => send(e.currentTarget as E),
    },
    discard: () => {
      const state = own.current;
      if (state.timer !== null) clearTimeout(state.timer);
      state.timer = null;
      state.unreported = false;
      if (field.current) field.current.value = value;
    },
  };
}

export function Field(props: { label: string; children: ComponentChildren }) {
  return (
    <div class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
    </div>
  );
}

export function TextField(props: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  /** Every change goes to the form's own state at once, where its keys and buttons read it. */
  atOnce?: boolean;
}) {
  const id = useId('text');
  const text = useOwnText<HTMLInputElement>(props.value, props.onChange, props.atOnce ? 0 : REPORT_PAUSE_MS);
  return (
    <div class="field">
      <label class="field-label" for={id}>{props.label}</label>
      <input id={id} type="text" spellcheck={false} placeholder={props.placeholder} {...text.props} />
    </div>
  );
}

export function NumberField(props: { label: string; value: number; min?: number; onChange: (v: number) => void }) {
  const id = useId('number');
  const lower = props.min ?? 1;
  const text = useOwnText<HTMLInputElement>(String(props.value), (t) => props.onChange(boundedNumber(t, lower)));
  return (
    <div class="field">
      <label class="field-label" for={id}>{props.label}</label>
      <input id={id} type="number" min={lower} {...text.props} />
    </div>
  );
}

/** Asks the program's file dialog; a path chosen is handed on, a cancelled dialog (null) changes nothing. */
export function pickPath(bridge: Bridge, kind: string, onPath: (path: string) => void, onError?: (text: string) => void) {
  return bridge.call('pick', { kind }).then(
    (path) => void (typeof path === 'string' && onPath(path)),
    (e: unknown) => onError?.(e instanceof Error ? e.message : String(e)),
  );
}

/** A path with buttons that ask the program's file dialog; a cancelled dialog changes nothing. */
export function PathField(props: {
  label: string;
  kind: 'folder' | 'program' | 'profile' | 'sound' | 'icon' | 'file';
  value: string;
  bridge: Bridge;
  alsoFolder?: boolean;
  onChange: (v: string) => void;
  onError?: (text: string) => void;
}) {
  const id = useId('path');
  const pick = (kind: string) => pickPath(props.bridge, kind, props.onChange, props.onError);
  const text = useOwnText<HTMLInputElement>(props.value, props.onChange);
  return (
    <div class="field">
      <label class="field-label" for={id}>{props.label}</label>
      <div class="row">
        <input id={id} type="text" spellcheck={false} {...text.props} />
        <button type="button" onClick={() => void pick(props.kind)}>
          {props.kind === 'folder' ? 'Choose folder…' : 'Choose file…'}
        </button>
        {props.alsoFolder && <button type="button" onClick={() => void pick('folder')}>Choose folder…</button>}
      </div>
    </div>
  );
}

export function ArgumentsBox(props: { value: string[]; onChange: (v: string[]) => void }) {
  const id = useId('args');
  // The text as last reported, kept while it still reads as the list.
  const typed = useRef(joinArguments(props.value));
  typed.current = argumentsText(typed.current, props.value);
  const text = useOwnText<HTMLTextAreaElement>(typed.current, (t) => {
    typed.current = t;
    props.onChange(splitArguments(t));
  });
  return (
    <div class="field">
      <label class="field-label" for={id}>Arguments, one per line</label>
      <textarea id={id} rows={2} spellcheck={false} {...text.props} />
    </div>
  );
}

/**
 * A destructive button that asks first: the first click shows the question, the second does it.
 * Leaving it, or Escape, takes the question back; Escape leaves the focus on it, so the next
 * Enter or Space only asks again.
 */
export function ConfirmButton(props: { label: string; question: string; onConfirm: () => void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  return (
    <button
      type="button"
      class={asking ? 'danger confirming' : undefined}
      disabled={props.disabled}
      onBlur={() => setAsking(false)}
      onKeyDown={(e) => {
        if (e.key !== 'Escape' || !asking) return;
        // Only the question goes: a sheet or menu around the button stays.
        e.preventDefault();
        e.stopPropagation();
        setAsking(false);
      }}
      onClick={() => {
        if (!asking) return setAsking(true);
        setAsking(false);
        props.onConfirm();
      }}
    >
      {asking ? props.question : props.label}
    </button>
  );
}

/** The controls the keyboard can reach inside `root`, in document order. */
function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(
    'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])',
  )].filter((el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0);
}

/** Where Enter means what the control itself does, not the sheet's main button. */
function takesEnter(el: HTMLElement): boolean {
  return el instanceof HTMLTextAreaElement || el instanceof HTMLButtonElement || el instanceof HTMLSelectElement
    || el instanceof HTMLAnchorElement || el.getAttribute('role') === 'option';
}

/**
 * A modal dialog over the dimmed page. It keeps the keyboard focus: Tab and Shift+Tab go
 * round its own controls, and focus that lands outside it comes back. Of sheets open together
 * (a report that opens over the set-up guide) only the last opened keeps it. When the focus isn't
 * inside it (at the start, or when the control that had it went away), its main (primary)
 * button takes it, else its first control. Escape calls `onEscape`; Enter on a field that
 * has no use for it presses the main button, unless it only ends an input method's composition.
 */
/** The modal sheets open now, the last opened (the one on top) last. */
const openSheets: HTMLElement[] = [];
const onTop = (root: HTMLElement | null): root is HTMLElement => root !== null && openSheets.at(-1) === root;

export function ModalSheet(props: { label: string; narrow?: boolean; onEscape?: () => void; children: ComponentChildren }) {
  const sheet = useRef<HTMLDivElement>(null);
  const escape = useRef(props.onEscape);
  escape.current = props.onEscape;
  // The focus goes back where it was once the sheet closes. Registered before the focus below
  // is placed, in the same step.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const mine = sheet.current!;
    openSheets.push(mine);
    const guard = (e: FocusEvent) => {
      if (onTop(mine) && e.target instanceof Node && !mine.contains(e.target)) focusables(mine)[0]?.focus();
    };
    document.addEventListener('focusin', guard);
    return () => {
      document.removeEventListener('focusin', guard);
      openSheets.splice(openSheets.indexOf(mine), 1);
      if (before?.isConnected) before.focus();
    };
  }, []);
  // Before the browser takes the next key: a control that went away with what it did (a
  // step's button) leaves the focus on the page, where a key pressed at once would be lost.
  useLayoutEffect(() => {
    const root = sheet.current;
    if (!onTop(root) || root.contains(document.activeElement)) return;
    const main = root.querySelector<HTMLButtonElement>('button.primary:not(:disabled)');
    (main ?? focusables(root)[0])?.focus();
  });
  const onKeyDown = (e: KeyboardEvent) => {
    const root = sheet.current;
    if (!root || e.defaultPrevented) return;
    if (e.key === 'Escape' && escape.current) {
      e.preventDefault();
      escape.current();
    } else if (e.key === 'Enter' && !e.shiftKey && !e.isComposing
      && !(e.target instanceof HTMLElement && takesEnter(e.target))) {
      const main = root.querySelector<HTMLButtonElement>('button.primary:not(:disabled)');
      if (main) {
        e.preventDefault();
        main.click();
      }
    } else if (e.key === 'Tab') {
      const all = focusables(root);
      if (all.length === 0) return;
      const at = all.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : (at === -1 || at === all.length - 1 ? 0 : at + 1);
      e.preventDefault();
      all[next]!.focus();
    }
  };
  return (
    <div class="sheet-backdrop">
      <div class={props.narrow ? 'sheet narrow' : 'sheet'} role="dialog" aria-modal="true" aria-label={props.label}
        ref={sheet} onKeyDown={onKeyDown}>
        {props.children}
      </div>
    </div>
  );
}

/**
 * What `obs_info` answers for the connection `on`, asked again every 3 s while `on` is set and
 * the window isn't hidden (`paused`): a hidden window asks nothing, and asks at once when
 * shown again, keeping the last answer meanwhile.
 */
export function useObsInfo<T>(bridge: Bridge, on: string | null, paused = false): T | null {
  // The answer remembers the connection it is for: in the render where `on` changes, the
  // previous connection's answer must not pass for the new one's.
  const [got, setGot] = useState<{ on: string; answer: T } | null>(null);
  const asked = useRef<string | null>(null);
  useEffect(() => {
    if (asked.current !== on) setGot(null);
    asked.current = on;
    if (on === null || paused) return;
    let live = true;
    // The connection's catalog as last sent, and the last answer: an answer that shows
    // nothing new leaves the page as it is.
    let held: ObsCatalogCopy | null = null;
    let last: Record<string, unknown> | null = null;
    const take = (reply: unknown) => {
      if (!live) return;
      if (reply === null || typeof reply !== 'object') {
        setGot({ on, answer: reply as T });
        return;
      }
      const merged = mergeObsReply(reply as Record<string, unknown>, held);
      held = merged.held;
      if (last !== null && sameObsAnswer(last, merged.answer)) return;
      last = merged.answer;
      setGot({ on, answer: merged.answer as T });
    };
    const poll = () => bridge.call('obs_info', obsPollArgs(on, held)).then(take, () => {});
    void poll();
    const timer = setInterval(poll, OBS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [on, paused]);
  return got !== null && got.on === on ? got.answer : null;
}

const OBS_POLL_MS = 3000;
