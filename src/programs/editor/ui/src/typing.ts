// Every key stays in the text field it was typed in.

import { typeKey, type TextState } from './model/typing';

export type TextElement = HTMLInputElement | HTMLTextAreaElement;

const TEXT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

export function isTextField(el: Element | null): el is TextElement {
  if (el instanceof HTMLTextAreaElement) return !el.readOnly && !el.disabled;
  return el instanceof HTMLInputElement && TEXT_TYPES.has(el.type) && !el.readOnly && !el.disabled;
}

function stateOf(field: TextElement): TextState {
  const text = field.value;
  // A number field has no selection to read: what it is given goes at its end.
  return { text, start: field.selectionStart ?? text.length, end: field.selectionEnd ?? text.length };
}

/** Puts the text into the field as if it had been typed there, and tells the field's owner. */
function write(field: TextElement, state: TextState): void {
  field.value = state.text;
  if (field.selectionStart !== null) field.setSelectionRange(state.start, state.end);
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

/** Where a field's text goes once the field has left the page: what it edits, as it stands then. */
const afterwards = new WeakMap<TextElement, (text: string) => void>();

/**
 * Names where the field's text goes after the field has left the page (its key or panel has
 * gone): keys typed into it that reach the page only then still land in what it edited.
 */
export function reportWhenGone(field: TextElement, take: (text: string) => void): void {
  afterwards.set(field, take);
}

/** A text field a press took the focus from: when that press came, and the field's text since. */
interface LeftField {
  field: TextElement;
  at: number;
  state: TextState;
}

/** Fields left by presses no key has come after yet: far more than clicks can overtake keys. */
const LEFT_FIELDS_KEPT = 32;

/**
 * The window hands keys to the page one at a time, each once the page has taken the one
 * before, and a click on a way of its own: on a busy machine a click that takes the focus from
 * a text field can overtake keys typed before it, and those would land where the focus went.
 * Every key carries the time it was typed, so a key typed before a press that took the focus
 * from a text field is typed into that field instead, and nowhere else; more presses may
 * follow before the key comes (switching profile after profile), and each key goes to the
 * field the first press after it left. Where the click made the field go (another key chosen,
 * its panel drawn again), the keys go on into the text it had, and that text goes where the
 * field said (`reportWhenGone`). Where something else has changed the text of a field still
 * shown, the key is dropped: there is no safe place left for it. Gives the function that
 * stops it.
 */
export function keepKeysInTheirFields(doc: Document): () => void {
  /** In the order of their presses. */
  const left: LeftField[] = [];
  const press = (e: MouseEvent) => {
    const focused = doc.activeElement;
    if (!e.isTrusted || !isTextField(focused) || (e.target instanceof Node && focused.contains(e.target))) return;
    left.push({ field: focused, at: e.timeStamp, state: stateOf(focused) });
    if (left.length > LEFT_FIELDS_KEPT) left.shift();
  };
  const key = (e: KeyboardEvent) => {
    if (left.length === 0 || !e.isTrusted) return;
    // Keys come in the order they were typed: once one typed after a press has come, all
    // those typed before it have, and the field it left takes no more.
    while (left.length > 0 && e.timeStamp >= left[0]!.at) left.shift();
    const to = left[0];
    // A key typed after every press: it goes where the focus is.
    if (to === undefined) return;
    const { field } = to;
    if (doc.activeElement === field) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type !== 'keydown') return;
    const shown = field.isConnected;
    if (shown && field.value !== to.state.text) return;
    const next = typeKey(shown ? stateOf(field) : to.state, {
      key: e.key, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey, altGraph: e.getModifierState('AltGraph'),
    }, field instanceof HTMLTextAreaElement);
    if (next === null || next.text === to.state.text) return;
    if (shown) {
      write(field, next);
      to.state = stateOf(field);
    } else {
      to.state = next;
      afterwards.get(field)?.(next.text);
    }
  };
  const keys = ['keydown', 'keypress', 'keyup'] as const;
  doc.addEventListener('mousedown', press, true);
  for (const k of keys) doc.addEventListener(k, key, true);
  return () => {
    doc.removeEventListener('mousedown', press, true);
    for (const k of keys) doc.removeEventListener(k, key, true);
  };
}
