import { describe, expect, it } from 'vitest';
import { typeKey, type TextState } from '../src/model/typing';

const plain = { ctrlKey: false, altKey: false, metaKey: false, altGraph: false };
/** The text with `|` as the caret, or `[` and `]` around the selection. */
function state(marked: string): TextState {
  const caret = marked.indexOf('|');
  if (caret >= 0) return { text: marked.replace('|', ''), start: caret, end: caret };
  const start = marked.indexOf('[');
  const end = marked.indexOf(']') - 1;
  return { text: marked.replace('[', '').replace(']', ''), start, end };
}

describe('a key typed into a field that lost the focus', () => {
  it.each([
    ['ab|', 'c', false, 'abc|'],
    ['a|c', 'b', false, 'ab|c'],
    ['a[bc]d', 'x', false, 'ax|d'],
    ['a|', 'é', false, 'aé|'],
    ['a|', '😀', false, 'a😀|'],
    ['-c|', 'Enter', true, '-c\n|'],
    ['ab|', 'Backspace', false, 'a|'],
    ['a😀|', 'Backspace', false, 'a|'],
    ['|ab', 'Backspace', false, '|ab'],
    ['a[bc]', 'Backspace', false, 'a|'],
    ['|ab', 'Delete', false, '|b'],
    ['a|😀b', 'Delete', false, 'a|b'],
    ['ab|', 'Delete', false, 'ab|'],
  ])('%j with %j (lines: %s) gives %j', (before, key, multiline, after) => {
    expect(typeKey(state(before), { ...plain, key }, multiline)).toEqual(state(after));
  });

  it.each([
    ['Enter on one line', { ...plain, key: 'Enter' }, false],
    ['Tab', { ...plain, key: 'Tab' }, true],
    ['an arrow', { ...plain, key: 'ArrowLeft' }, true],
    ['a shortcut', { ...plain, key: 'v', ctrlKey: true }, true],
    ['Alt with a letter', { ...plain, key: 'f', altKey: true }, true],
  ])('%s changes no text', (_name, key, multiline) => {
    expect(typeKey(state('ab|'), key, multiline)).toBeNull();
  });

  it('types what AltGr makes, whatever modifiers come with it', () => {
    expect(typeKey(state('a|'), { ...plain, key: '@', ctrlKey: true, altKey: true, altGraph: true }, false)).toEqual(state('a@|'));
  });
});
