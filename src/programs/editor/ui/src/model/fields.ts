// Rules of the form fields that hold numbers and argument lists.

/** A number field's report: the bound for anything that is not a number or lies below it. */
export function boundedNumber(text: string, lower = 1): number {
  const v = Number(text);
  return text.trim() === '' || !Number.isFinite(v) || v < lower ? lower : v;
}

/** The arguments box: one argument per line; an empty last line is left out, other empty lines stay. */
export function splitArguments(text: string): string[] {
  const lines = text.split(/\r?\n/);
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export function joinArguments(args: string[]): string {
  return args.join('\n');
}

/**
 * What the arguments box shows: the text as typed while it still reads as `args` (so an
 * Enter at its end stays until the next line is typed), else the list one per line.
 */
export function argumentsText(typed: string, args: string[]): string {
  const read = splitArguments(typed);
  return read.length === args.length && read.every((a, i) => a === args[i]) ? typed : joinArguments(args);
}
