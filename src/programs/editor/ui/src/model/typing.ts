// What one key does to the text of a field that no longer has the focus: the keys typed into
// a field before a click took the focus from it, which reach the page after that click.

/** A field's text and its selection (the caret where `start` equals `end`). */
export interface TextState {
  text: string;
  start: number;
  end: number;
}

export interface TypedKey {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  /** AltGr is held: with it a layout types characters, whatever other modifiers it reports. */
  altGraph: boolean;
}

/** The length of the character that ends `text` at `at`: 2 for a surrogate pair, else 1. */
function before(text: string, at: number): number {
  const low = text.charCodeAt(at - 1);
  const high = text.charCodeAt(at - 2);
  return at >= 2 && low >= 0xdc00 && low <= 0xdfff && high >= 0xd800 && high <= 0xdbff ? 2 : 1;
}

/** The length of the character that starts `text` at `at`. */
function after(text: string, at: number): number {
  const high = text.charCodeAt(at);
  const low = text.charCodeAt(at + 1);
  return high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff ? 2 : 1;
}

function replace(state: TextState, from: number, to: number, insert: string): TextState {
  const caret = from + insert.length;
  return { text: state.text.slice(0, from) + insert + state.text.slice(to), start: caret, end: caret };
}

/**
 * The field's text after the key, as the field would have taken it: a character is typed over
 * the selection, Enter starts a new line where the field has lines, Backspace and Delete take
 * out the selection or the character before or after the caret. Null for every other key
 * (shortcuts, moving keys, Tab, Escape, Enter on one line): it changes no text.
 */
export function typeKey(state: TextState, key: TypedKey, multiline: boolean): TextState | null {
  if ((key.ctrlKey || key.metaKey || key.altKey) && !key.altGraph) return null;
  const { text, start, end } = state;
  if ([...key.key].length === 1) return replace(state, start, end, key.key);
  if (key.key === 'Enter') return multiline ? replace(state, start, end, '\n') : null;
  if (key.key === 'Backspace') {
    if (start !== end) return replace(state, start, end, '');
    return start === 0 ? state : replace(state, start - before(text, start), start, '');
  }
  if (key.key === 'Delete') {
    if (start !== end) return replace(state, start, end, '');
    return end >= text.length ? state : replace(state, start, end + after(text, end), '');
  }
  return null;
}
