// The deck set-up guide's pure steps, the theme editor's copy names and the OBS connection
// form's port.

export type Mirror = 'none' | 'x' | 'y' | 'both';

export function flipMirror(mirror: Mirror, axis: 'x' | 'y'): Mirror {
  let x = mirror === 'x' || mirror === 'both';
  let y = mirror === 'y' || mirror === 'both';
  if (axis === 'x') x = !x;
  else y = !y;
  return x && y ? 'both' : x ? 'x' : y ? 'y' : 'none';
}

export function turned(rotate: number): number {
  return (rotate + 90) % 360;
}

/** The name a set-up is saved under. */
export function setupName(typed: string, deckName: string | null): string {
  const t = typed.trim();
  if (t !== '') return t;
  return deckName && deckName !== '' ? deckName : 'My deck';
}

export const hex4 = (n: number) => n.toString(16).padStart(4, '0');

/**
 * Collects the key order from "deck-press" events: a repeat of the last accepted code within
 * 400 ms is a bounce and ignored; code 0 and codes past the D places add nothing. A release
 * (state 0, from decks that report them) is no press, so a key held longer than the bounce
 * time still counts once.
 */
export class KeyOrderCollector {
  presses: number[] = [];
  private last: { code: number; at: number } | null = null;
  constructor(readonly count: number) {}

  /** Takes one event's payload; true when the order is complete. */
  press(payload: unknown, now: number): boolean {
    const code = Array.isArray(payload) ? payload[0] : undefined;
    if (typeof code !== 'number' || (payload as unknown[])[1] === 0) return false;
    if (this.last && this.last.code === code && now - this.last.at < 400) return false;
    this.last = { code, at: now };
    if (code >= 1 && this.presses.length < this.count) {
      this.presses.push(code - 1);
      return this.presses.length === this.count && this.count > 0;
    }
    return false;
  }

  /** "No button here: skip": the place keeps the position it has now. */
  skip(keyOrder: number[]): boolean {
    if (this.presses.length >= this.count) return false;
    this.presses.push(keyOrder[this.presses.length] ?? this.presses.length);
    return this.presses.length === this.count;
  }
}

/** "{name} copy", else "{name} copy {n}" from 2: a name no theme has, ignoring letter case. */
export function themeCopyName(name: string, themes: string[]): string {
  const taken = new Set(themes.map((t) => t.toLowerCase()));
  const base = `${name} copy`;
  if (!taken.has(base.toLowerCase())) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`.toLowerCase())) return `${base} ${n}`;
}

/** The port field: anything that is not a number from 1, 0 among them, gives 4455. */
export function portOf(text: string): number {
  const n = Math.round(Number(text));
  return text.trim() === '' || !Number.isFinite(n) || n < 1 ? 4455 : Math.min(n, 65535);
}

/** What the guide needs of the document: whether it's hidden, and word when that changes. */
export type Visibility = Pick<Document, 'hidden' | 'addEventListener' | 'removeEventListener'>;

/**
 * While the guide is open, a hidden window lets go of the deck under test (`deckTest(null)`)
 * and takes it again (`deckTest(id)`) when shown, so a deck never stays silent behind a
 * window the user can't see. Gives the function that stops watching.
 */
export function holdDeckWhileShown(doc: Visibility, tested: () => string | null, deckTest: (device: string | null) => void): () => void {
  const changed = () => {
    if (doc.hidden) return deckTest(null);
    const id = tested();
    if (id !== null) deckTest(id);
  };
  doc.addEventListener('visibilitychange', changed);
  return () => doc.removeEventListener('visibilitychange', changed);
}

export interface SetupValues {
  rotate: number;
  mirror: Mirror;
  keyOrder: number[];
}

/** A known deck's model as the guide found it: its set-up, and whether a file of the devices folder held it. */
export interface ModelBefore {
  id: string;
  values: SetupValues;
  file: boolean;
}

/**
 * What "Undo and close" asks of the program, so that the devices folder is left as the guide
 * found it. A model the guide made for a new deck, and a built-in model that had no file of
 * its own, are forgotten; a model that had a file gets its earlier set-up back, since
 * forgetting it would delete the user's file or every earlier adjustment of a built-in one.
 */
export function undoCall(
  tested: { id: string; written: boolean } | null,
  before: ModelBefore | null,
): { cmd: string; args: Record<string, unknown> } | null {
  if (!tested?.written) return null;
  if (before && before.id === tested.id && before.file) {
    return { cmd: 'save_deck_setup', args: { setup: { deck: null, name: '', template: before.id, ...before.values } } };
  }
  return { cmd: 'forget_deck_setup', args: { id: tested.id } };
}
