// Which OBS connection the frame watches, and the banner it shows about it.

import { actionType } from './catalogue';
import type { Profile } from './profile';

export interface ObsInfo {
  connected: boolean;
  status: string;
  inputs?: { name: string; uuid: string }[];
}

/** The connection of the current page's first OBS key (main actions, by position), or null. */
export function obsConnection(profile: Profile | null, page: number): string | null {
  const keys = profile?.pages[page]?.keys ?? {};
  const positions = Object.keys(keys).map(Number).sort((a, b) => a - b);
  for (const p of positions) {
    const action = keys[String(p)]!['action'];
    if (actionType(action) === 'obs') {
      const on = (action as Record<string, unknown>)['on'];
      return typeof on === 'string' ? on : '';
    }
  }
  return null;
}

export interface ObsBanner {
  text: string;
  offerStart: boolean;
}

/**
 * What to do about a status that names the fault but not the mend, to show after it; null
 * when there is nothing to add. OBS writes its WebSocket settings once its server has been
 * turned on, so a fresh OBS has none.
 */
export function obsNextStep(status: string): string | null {
  return status === "Couldn't find OBS's WebSocket settings"
    ? "In OBS: Tools > WebSocket Server Settings > Enable WebSocket server."
    : null;
}

export function obsBanner(answer: ObsInfo | null, waiting: boolean): ObsBanner | null {
  if (!answer || answer.connected || (!waiting && answer.status === 'Looking for OBS…')) return null;
  const lead = waiting
    ? 'The OBS page is made from your OBS scenes and audio, so OBS needs to be running.'
    : "This page's OBS keys are off.";
  const step = obsNextStep(answer.status);
  return {
    text: `${lead} ${answer.status.replace(/(\.|…)$/, '')}.${step ? ` ${step}` : ''}`,
    offerStart: answer.status === "OBS isn't running",
  };
}

// The poller keeps each connection's catalog (its scenes, inputs, items, media, filters and
// hotkeys) and names its version in every call; the program leaves the catalog out of an
// answer whose version is the one named, so a large one crosses the bridge once.

const CATALOG_MEMBERS = ['scenes', 'inputs', 'items', 'media', 'filters', 'hotkeys'] as const;
const EMPTY_CATALOG: Record<string, unknown> = {
  scenes: [], inputs: [], items: {}, media: [], filters: {}, hotkeys: [],
};

/** One connection's catalog as the poller holds it. */
export interface ObsCatalogCopy {
  version: number;
  members: Record<string, unknown>;
}

/** The arguments of a poll: the connection, and the catalog version held (0, the empty catalog's, when none). */
export function obsPollArgs(on: string, held: ObsCatalogCopy | null): { on: string; catalog: number } {
  return { on, catalog: held?.version ?? 0 };
}

/**
 * The whole answer of a poll, its catalog taken from the copy held when the reply left it
 * out, and the copy to hold next. A reply without a version is taken as it is.
 */
export function mergeObsReply(
  reply: Record<string, unknown>, held: ObsCatalogCopy | null,
): { answer: Record<string, unknown>; held: ObsCatalogCopy | null } {
  const version = reply['catalog'];
  if (typeof version !== 'number') return { answer: reply, held: null };
  if ('scenes' in reply) {
    const members: Record<string, unknown> = {};
    for (const m of CATALOG_MEMBERS) members[m] = reply[m];
    return { answer: reply, held: { version, members } };
  }
  const kept = held?.version === version ? held : version === 0 ? { version, members: EMPTY_CATALOG } : null;
  if (!kept) return { answer: reply, held: null };
  return { answer: { ...reply, ...kept.members }, held: kept };
}

/** Whether two answers show the same: the held catalog is the same object, the hosts compare by content. */
export function sameObsAnswer(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (a[k] === b[k]) continue;
    if (k === 'hosts' && JSON.stringify(a[k]) === JSON.stringify(b[k])) continue;
    return false;
  }
  return true;
}
