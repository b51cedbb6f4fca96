// Timers run by hand, for the page's models that wait: each advance runs what falls due in
// order, letting the promises it starts settle after each.

import type { Timers } from '../src/model/store';

export class ManualTimers implements Timers {
  now = 0;
  private jobs = new Map<number, { at: number; fn: () => void; every: number | null }>();
  private next = 1;
  setTimeout(fn: () => void, ms: number) {
    this.jobs.set(this.next, { at: this.now + ms, fn, every: null });
    return this.next++;
  }
  setInterval(fn: () => void, ms: number) {
    this.jobs.set(this.next, { at: this.now + ms, fn, every: ms });
    return this.next++;
  }
  clearTimeout(h: unknown) {
    this.jobs.delete(h as number);
  }
  clearInterval(h: unknown) {
    this.jobs.delete(h as number);
  }
  /** How many timers are set: each one wakes the page. */
  get armed() {
    return this.jobs.size;
  }
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.jobs.entries()].filter(([, j]) => j.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, job] = due;
      this.now = job.at;
      if (job.every === null) this.jobs.delete(id);
      else job.at += job.every;
      job.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

export const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
