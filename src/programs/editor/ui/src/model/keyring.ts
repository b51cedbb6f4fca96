// Adding and forgetting OBS on another PC keep and forget its password in the desktop's
// keyring, whose unlock prompt can hold the call for as long as it stays open: past a
// moment, the page says what it waits for. The answer still comes once the keyring does.

import type { Timers } from './store';

/** How long a call may wait on the keyring before the page says so. */
export const KEYRING_WAIT_MS = 2000;

/**
 * Settles as `call` does; counts +1 once it has waited KEYRING_WAIT_MS unanswered, and -1
 * when its answer comes after that. Whatever shows the wait shows it while the count is above 0.
 */
export function noticeKeyringWait<T>(call: Promise<T>, count: (change: 1 | -1) => void, timers: Timers): Promise<T> {
  let counted = false;
  const timer = timers.setTimeout(() => {
    counted = true;
    count(1);
  }, KEYRING_WAIT_MS);
  return call.finally(() => {
    timers.clearTimeout(timer);
    if (counted) count(-1);
  });
}
