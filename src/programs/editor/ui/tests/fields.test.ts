import { describe, expect, it } from 'vitest';
import { argumentsText, boundedNumber, joinArguments, splitArguments } from '../src/model/fields';

describe('form field rules', () => {
  it.each([
    ['12', 1, 12],
    ['', 1, 1],
    ['abc', 1, 1],
    ['0', 1, 1],
    ['-4', 0, 0],
    ['2.5', 1, 2.5],
  ])('number field %j with bound %i reports %d', (text, lower, out) => {
    expect(boundedNumber(text, lower)).toBe(out);
  });

  it.each([
    ['', []],
    ['a', ['a']],
    ['a\n', ['a']],
    ['a\n\nb', ['a', '', 'b']],
    ['a\n\n', ['a', '']],
  ])('arguments box %j', (text, args) => {
    expect(splitArguments(text)).toEqual(args);
  });

  it('shows the argument list one per line', () => {
    expect(joinArguments(['-v', '', 'x y'])).toBe('-v\n\nx y');
  });

  it.each([
    // An Enter at the end stays in the box until the next argument is typed.
    ['-c\n', ['-c'], '-c\n'],
    ['-c\necho hi', ['-c', 'echo hi'], '-c\necho hi'],
    // A list changed elsewhere (another key, a reload) replaces what was typed.
    ['-c\n', ['-v'], '-v'],
    ['', ['a', 'b'], 'a\nb'],
  ])('the arguments box typed %j showing %j reads %j', (typed, args, shown) => {
    expect(argumentsText(typed, args)).toBe(shown);
  });
});
