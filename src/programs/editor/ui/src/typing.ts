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

/**
 * The window hands keys to the page one at a time, each once the page has taken the one
 * before, and a click on a way of its own: on a busy machine a click that takes the focus from
 * a text field can overtake keys typed before it, and those would land where the focus went.
 * Every key carries the time it was typed, so a key typed before the last press that took the
 * focus from a text field is typed into that field instead, and nowhere else. Where that field
 * has gone, or something else has changed its text since, the key is dropped: there is no
 * safe place left for it. Gives the function that stops it.
 */
export function keepKeysInTheirFields(doc: Document): () => void {
  /** The text field the last press took the focus from, when that press came, and its text since. */
  let left: { field: TextElement; at: number; text: string } | null = null;
  const press = (e: MouseEvent) => {
    const focused = doc.activeElement;
    left = e.isTrusted && isTextField(focused) && !(e.target instanceof Node && focused.contains(e.target))
      ? { field: focused, at: e.timeStamp, text: focused.value }
      : null;
  };
  const key = (e: KeyboardEvent) => {
    if (left === null || !e.isTrusted) return;
    // A key typed after the press: the keys before it have all come, and it goes where the focus is.
    if (e.timeStamp >= left.at) {
      left = null;
      return;
    }
    const { field } = left;
    if (doc.activeElement === field) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type !== 'keydown' || !field.isConnected || field.value !== left.text) return;
    const next = typeKey(stateOf(field), {
      key: e.key, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey, altGraph: e.getModifierState('AltGraph'),
    }, field instanceof HTMLTextAreaElement);
    if (next === null || next.text === field.value) return;
    write(field, next);
    left.text = field.value;
  };
  const keys = ['keydown', 'keypress', 'keyup'] as const;
  doc.addEventListener('mousedown', press, true);
  for (const k of keys) doc.addEventListener(k, key, true);
  return () => {
    doc.removeEventListener('mousedown', press, true);
    for (const k of keys) doc.removeEventListener(k, key, true);
  };
}
