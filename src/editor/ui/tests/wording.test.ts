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

  it('invites only to the imports the empty state offers', () => {
    expect(emptyInvitation(true, true)).toBe('Start a new profile, or bring your Stream Dock or Elgato Stream Deck setup across.');
    expect(emptyInvitation(false, true)).not.toMatch(/Stream Dock/);
    expect(emptyInvitation(false, false)).not.toMatch(/Stream Dock|Elgato/);
  });

  // Every text of the page that names a Windows program, place or behaviour comes from the
  // one wording table; a quoted text anywhere else that does is a text left behind.
  it('names no Windows program or behaviour outside the wording table', () => {
    const windowsy = /Windows|\.exe\b|%APPDATA%|Credential Manager|Segoe UI|VB-CABLE|sensor app|Run without a window|Explorer|Task Manager|Notepad|\bC:/;
    const sources = import.meta.glob<string>(['../src/**/*.ts', '../src/**/*.tsx', '!../src/model/wording.ts'],
      { query: '?raw', import: 'default', eager: true });
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    const found: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      for (const quoted of text.match(/'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g) ?? []) {
        if (windowsy.test(quoted)) found.push(`${file}: ${quoted}`);
      }
    }
    expect(found).toEqual([]);
  });
});
