// The editor's place: the deck, the profile (by its saved name), the page and the selected
// key. The page tells the program where the user is, and the program keeps it while the
// editor process is gone, so the next editor opens where the user left off.

import { KNOB_BASE, type Deck, type Overview } from './profile';

export interface Place {
  deck: string | null;
  profile: string | null;
  page: number;
  key: number | null;
}

/** The place as the program sends it back, or null when it holds none (or nothing readable). */
export function readPlace(answer: unknown): Place | null {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  const count = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);
  return { deck: text(a['deck']), profile: text(a['profile']), page: count(a['page']) ?? 0, key: count(a['key']) };
}

/** Whether `pos` is a position of the deck: a slot of its grid or a part of one of its knobs. */
export function isDeckPosition(deck: Deck, pos: number): boolean {
  if (pos < deck.rows * deck.cols) return true;
  return pos >= KNOB_BASE && pos < KNOB_BASE + 3 * deck.knobs;
}

/**
 * The deck to select at start: the kept place's deck while the overview lists it, else the
 * first connected deck, else the first deck.
 */
export function startDeck(overview: Overview, place: Place | null): string | null {
  if (place?.deck && overview.devices.some((d) => d.id === place.deck)) return place.deck;
  return (overview.devices.find((d) => d.connected) ?? overview.devices[0])?.id ?? null;
}

/** The kept place's profile, when it is still a profile of that deck. */
export function startProfile(overview: Overview, place: Place | null, deck: string | null): string | null {
  if (!place?.profile || deck === null || place.deck !== deck) return null;
  return overview.profiles.some((p) => p.name === place.profile && p.device === deck) ? place.profile : null;
}
