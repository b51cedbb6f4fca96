import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { gridHint, type Deck } from '../src/model/profile';
import { emptyInvitation } from '../src/model/wording';

const deck = (displayOnly: number[]): Deck => ({
  id: 'd', name: 'D', rows: 2, cols: 3, displayOnly, buttons: [], knobs: 0, holds: true, sizes: [], connected: true,
});

describe('texts that follow the deck and the desktop', () => {
  it('speaks of screens without buttons only on a deck that has them', () => {
    expect(gridHint(deck([2, 5]))).toMatch(/ The right-hand screens have no buttons, so they take pictures, titles and the page number\.$/);
    expect(gridHint(deck([]))).toBe(
      "Click a key to edit it, drag an action or a page's tab onto a key, or drag one key onto another to swap them.");
  });

  // The empty state shows "Import from Stream Dock" with the Stream Dock app, and an Elgato
  // import and "New profile" only with a deck.
  it.each([
    [true, true, 'Start a new profile, or bring your Stream Dock or Elgato Stream Deck setup across.'],
    [false, true, 'Start a new profile, or bring your Elgato Stream Deck setup across.'],
    [true, false, 'Start a new profile once a deck is plugged in, or bring your Stream Dock setup across.'],
    [false, false, 'Start a new profile once a deck is plugged in.'],
  ])('invites only to the imports the empty state offers (Stream Dock app %s, deck %s)', (canImport, deck, text) => {
    expect(emptyInvitation(canImport, deck)).toBe(text);
  });

  // Every text of the page that names a Windows program, place or behaviour comes from the
  // one wording table; a text anywhere else that does is a text left behind. Parsing every
  // source takes seconds of its own, and many more beside the rest of the suite.
  it('names no Windows program or behaviour outside the wording table', () => {
    const sources = import.meta.glob<string>(['../src/**/*.ts', '../src/**/*.tsx', '!../src/model/wording.ts'],
      { query: '?raw', import: 'default', eager: true });
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(Object.entries(sources).flatMap(([file, text]) => windowsTexts(file, text))).toEqual([]);
  }, 60_000);

  it('finds Windows words in every kind of text a page source holds', () => {
    const source = `
      const a = 'C:/Users', b = "Explorer", c = \`\${a} opens Notepad\`, d = \`x\${a}Task Manager\`;
      const e = <Note>OBS's scenes, as Windows shows them</Note>;
      const f = <Check label="Run without a window" />;
      const g = /\.exe$/; // Windows, in a comment
      const h = <p>Plain text, an apostrophe's worth</p>;
      const i = { label: "This PC" }, j = <p>OBS triggers watch OBS on this PC.</p>, k = "Forget this PC";`;
    expect(windowsTexts('x.tsx', source)).toEqual([
      'x.tsx: C:/Users', 'x.tsx: Explorer', 'x.tsx: opens Notepad', 'x.tsx: Task Manager',
      "x.tsx: OBS's scenes, as Windows shows them", 'x.tsx: Run without a window', 'x.tsx: This PC',
      'x.tsx: OBS triggers watch OBS on this PC.',
    ]);
  });
});

const WINDOWSY =
  /Windows|\.exe\b|%APPDATA%|Credential Manager|Segoe UI|VB-CABLE|VoiceMeeter|Voicemeeter running|sensor app|Run without a window|Explorer|Task Manager|Notepad|\bC:|\bThis PC\b|\bon this PC\b/;

/** The texts of a page source that name Windows: string and template literals and the text between tags. */
function windowsTexts(file: string, text: string): string[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isTemplateLiteralToken(node)
      || ts.isJsxText(node)) {
      if (WINDOWSY.test(node.text)) found.push(`${file}: ${node.text.trim()}`);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}
