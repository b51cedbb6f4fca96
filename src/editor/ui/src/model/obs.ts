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

export function obsBanner(answer: ObsInfo | null, waiting: boolean): ObsBanner | null {
  if (!answer || answer.connected || (!waiting && answer.status === 'Looking for OBS…')) return null;
  const lead = waiting
    ? 'The OBS page is made from your OBS scenes and audio, so OBS needs to be running.'
    : "This page's OBS keys are off.";
  return {
    text: `${lead} ${answer.status.replace(/(\.|…)$/, '')}.`,
    offerStart: answer.status === "OBS isn't running",
  };
}
