import { describe, expect, it } from 'vitest';
import type { Profile } from '../src/model/profile';
import { changedPlaces, lostSentence, mayTryAgain, typedTexts, unsavedSentence, waitsForSave } from '../src/model/unsaved';

const base = (): Profile => ({
  name: 'Work', device: 'deck', pages: [{ name: 'Main', keys: { 0: { title: 'A', action: { type: 'text', text: 'hi' } } } }],
});

describe('what a late edit that was refused held', () => {
  it.each<[string, (p: Profile) => void, string[]]>([
    ['a title typed', (p) => (p.pages[0]!.keys['0']!['title'] = 'Hello'), ['“Hello” as the title of key 1 on page Main']],
    ['text typed into an action', (p) => (p.pages[0]!.keys['0']!['action'] = { type: 'text', text: 'bye' }), ['“bye” in key 1 on page Main']],
    ['a key taken out', (p) => delete p.pages[0]!.keys['0'], ['a change to key 1 on page Main']],
    ['a knob turned into a key', (p) => (p.pages[0]!.keys['101'] = { title: 'Mute' }), ['“Mute” as the title of knob 1 (press) on page Main']],
    ['the names of the profile and a page', (p) => {
      p.name = 'Office';
      p.pages[0]!.name = 'First';
    }, ['“Office” as the profile\'s name', '“First” as the name of page 1']],
    ['a page added and a trigger', (p) => {
      p.pages.push({ name: 'Two', keys: {} });
      p['triggers'] = [{ when: { on: 'obs', event: 'sceneChanged', scene: 'Live' }, action: { type: 'page', to: 'Two' } }];
    }, ['the new page Two', '“Live” in the triggers']],
  ])('%s', (_, change, places) => {
    const after = base();
    change(after);
    expect(changedPlaces(base(), after)).toEqual(places);
  });
});

describe('a late edit that was refused, told', () => {
  it('names a page called by its place once, cuts long texts short in the sentence and gives them whole to copy', () => {
    const long = `${'x'.repeat(70)} and more`;
    const before: Profile = { name: 'Work', device: 'deck', pages: [{ name: 'Page 1', keys: {} }, { name: 'Intro', keys: {} }] };
    const after: Profile = JSON.parse(JSON.stringify(before)) as Profile;
    after.pages[0]!.keys['1'] = { title: long };
    after.pages[1]!.keys['0'] = { title: 'Hi', action: { type: 'text', text: 'line one\nline two' } };
    after.pages.push({ name: 'Page 3', keys: {} });
    expect(lostSentence('Work', 'its file changed meanwhile', before, after)).toBe(
      `Your last change to Work wasn't saved (its file changed meanwhile): “${'x'.repeat(59)}…” as the title of key 2 on page 1; `
      + '“Hi” as the title of key 1 on page Intro; the new page 3.',
    );
    expect(typedTexts(before, after)).toBe(`${long}\nHi`);
    expect(typedTexts(before, before)).toBe('');
  });
});

describe('the mark of a refused save, and what an action that waits for it says', () => {
  const waits = "That can't be done until the changes to Big are saved";
  it.each([
    ['The profile Big is too large to save',
      "The changes to Big aren't saved, because it's too large to save: remove pictures or text, or split it into profiles.",
      `${waits}, and it's too large to save: remove pictures or text, or split it into profiles.`, false],
    // Past what the window sends at all: as too large, with nothing to try again.
    ["That's too large to send to Corvanel",
      "The changes to Big aren't saved, because it's too large to save: remove pictures or text, or split it into profiles.",
      `${waits}, and it's too large to save: remove pictures or text, or split it into profiles.`, false],
    ["There's already a profile called Home",
      "The changes to Big aren't saved, because there's already a profile called Home: give it another name.",
      `${waits}, and there's already a profile called Home: give it another name.`, false],
    ['The settings are too large to save, because the name of the profile Big takes up the room: give it a shorter name',
      "The changes to Big aren't saved: the settings are too large to save, because the name of the profile Big takes up the room: give it a shorter name.",
      `${waits}, and saving them failed: the settings are too large to save, because the name of the profile Big takes up the room: give it a shorter name.`, false],
    ["Couldn't save /p/Big.json: No space left on device",
      "The changes to Big aren't saved: Couldn't save /p/Big.json: No space left on device.",
      `${waits}, and saving them failed: Couldn't save /p/Big.json: No space left on device.`, true],
  ])('%s', (error, sentence, wait, again) => {
    expect(unsavedSentence({ name: 'Big', error })).toBe(sentence);
    expect(waitsForSave({ name: 'Big', error })).toBe(wait);
    expect(mayTryAgain(error)).toBe(again);
  });

  it('cuts a long name short', () => {
    expect(unsavedSentence({ name: 'x'.repeat(100), error: 'The profile x is too large to save' })).toMatch(/^The changes to x{59}… aren't saved/);
  });
});
