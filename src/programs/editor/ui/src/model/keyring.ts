// Adding and forgetting OBS on another PC keep and forget its password in the desktop's
// keyring, which can hold the call while its unlock prompt stays open, or while it takes the
// call and doesn't answer: past a moment, the page asks the program which (`keyring_wait`)
// and says so. The answer still comes once the keyring's does.

import type { Timers } from './store';

/** How long a call may wait on the keyring before the page says so. */
export const KEYRING_WAIT_MS = 2000;
/** How often the page asks again what a call still waiting waits on. */
export const KEYRING_ASK_MS = 1000;

/** What a call waits on: the keyring's unlock prompt, or the keyring's answer. */
export type KeyringWait = 'locked' | 'unanswered';

/**
 * Watches calls that may wait on the keyring. Once one has waited KEYRING_WAIT_MS unanswered,
 * `ask` is asked what it waits on, and again KEYRING_ASK_MS after each answer while the call
 * still waits; `show` gets each wait told ("locked" or "unanswered"; anything else changes
 * nothing), and null once no watched call waits past its moment. Each watched call settles as
 * it would unwatched.
 */
export function keyringWatch(
  ask: () => Promise<unknown>, show: (wait: KeyringWait | null) => void, timers: Timers,
): <T>(call: Promise<T>) => Promise<T> {
  let pastTheirMoment = 0;
  return <T>(call: Promise<T>): Promise<T> => {
    let past = false;
    let answered = false;
    let timer: unknown = null;
    const tick = () => {
      timer = null;
      if (!past) {
        past = true;
        pastTheirMoment += 1;
      }
      void ask().catch(() => null).then((told) => {
        if (answered) return;
        if (told === 'locked' || told === 'unanswered') show(told);
        timer = timers.setTimeout(tick, KEYRING_ASK_MS);
      });
    };
    timer = timers.setTimeout(tick, KEYRING_WAIT_MS);
    return call.finally(() => {
      answered = true;
      if (timer !== null) timers.clearTimeout(timer);
      if (past && --pastTheirMoment === 0) show(null);
    });
  };
}

/** The sentences an `obs_add` answer carries when the password or the connection is kept only until Corvanel quits. */
export function addedNote(answer: unknown): string | null {
  const note = typeof answer === 'object' && answer !== null ? (answer as { note?: unknown }).note : undefined;
  return typeof note === 'string' ? note : null;
}
