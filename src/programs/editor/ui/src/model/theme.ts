// The theme editor's saves: debounced after each change, run strictly one after another, each
// taking the values as they are when it runs, with one more save when the editor goes away.

import type { Bridge } from '../bridge';
import type { Json, JsonObject } from './catalogue';
import type { Theme } from './profile';
import { errorText, type Timers } from './store';

export const THEME_FIELDS = ['background', 'icon', 'text', 'font', 'titlePos', 'titleSize', 'titleMargin', 'iconSize'] as const;
export const THEME_SAVE_MS = 350;

export function themeValues(theme: Theme): JsonObject {
  const rec = theme as unknown as JsonObject;
  return Object.fromEntries(THEME_FIELDS.map((f) => [f, rec[f] ?? null]));
}

export interface ThemeHost {
  bridge: Bridge;
  timers: Timers;
  /**
   * Renames or deletes the theme through `work` (which gives its new name, null when it is
   * gone) once the page's pending profile edits are saved, and moves the profiles the page
   * holds with it; false, with `work` not run, when the edits couldn't be saved.
   */
  moveTheme(old: string, work: () => Promise<string | null>): Promise<boolean>;
  showToast(text: string): void;
  /** The editor closes itself after a delete. */
  closed(): void;
  /** Something the editor shows changed. */
  changed(): void;
}

export class ThemeSession {
  values: JsonObject;
  savedName: string;
  private savedText: string;
  deleted = false;
  /**
   * Why the last rename or delete the program was asked for was refused or failed (it says
   * which profile kept the theme, where one did), told until one is made or the typed name is
   * put back.
   */
  failure: string | null = null;
  private queue: Promise<void> = Promise.resolve();
  private timer: unknown = null;

  constructor(theme: Theme, readonly builtIn: boolean, private readonly host: ThemeHost) {
    this.values = themeValues(theme);
    this.savedName = theme.name;
    this.savedText = JSON.stringify(this.values);
  }

  set(field: string, value: Json): void {
    if (this.builtIn || this.deleted) return;
    this.values = { ...this.values, [field]: value };
    this.host.changed();
    if (this.timer !== null) this.host.timers.clearTimeout(this.timer);
    this.timer = null;
    if (JSON.stringify(this.values) !== this.savedText) {
      this.timer = this.host.timers.setTimeout(() => {
        this.timer = null;
        void this.save();
      }, THEME_SAVE_MS);
    }
  }

  private enqueue<T>(work: () => Promise<T>, otherwise: T): Promise<T> {
    const run = this.queue.then(work, work);
    this.queue = run.then(() => {}, () => {});
    return run.catch(() => otherwise);
  }

  /**
   * Queues a save, with a new name for a rename. True when the theme holds the name and values
   * (also when there was nothing to save); false when it was refused or failed.
   */
  save(newName?: string): Promise<boolean> {
    return this.enqueue(async () => {
      const name = newName ?? this.savedName;
      const rename = name !== this.savedName;
      const text = JSON.stringify(this.values);
      if (this.builtIn || this.deleted) return false;
      if (!rename && text === this.savedText) return true;
      let ok = true;
      try {
        const saveTheme = async () => {
          const stored = (await this.host.bridge.call('save_theme', {
            oldName: this.savedName, theme: { ...this.values, name },
          })) as string;
          this.savedName = typeof stored === 'string' ? stored : name;
          this.savedText = text;
          return this.savedName;
        };
        if (rename) {
          ok = await this.host.moveTheme(this.savedName, saveTheme);
          // Made, or not tried at all (the page's own changes wait to be saved, which the
          // page says as it is asked): an earlier refusal no longer stands.
          this.failure = null;
        } else {
          await saveTheme();
        }
      } catch (e) {
        this.host.showToast(errorText(e));
        if (rename) this.failure = errorText(e);
        ok = false;
      }
      this.host.changed();
      return ok;
    }, false);
  }

  /** The typed name is put back: a rename refused is no longer asked for. */
  forgetFailure(): void {
    if (this.failure === null) return;
    this.failure = null;
    this.host.changed();
  }

  /** The editor goes away: a change still waiting is saved at once. */
  flush(): Promise<boolean> {
    if (this.timer !== null) this.host.timers.clearTimeout(this.timer);
    this.timer = null;
    return this.save();
  }

  delete(): Promise<void> {
    if (this.timer !== null) this.host.timers.clearTimeout(this.timer);
    this.timer = null;
    return this.enqueue(async () => {
      if (this.deleted || this.builtIn) return;
      try {
        const deleted = await this.host.moveTheme(this.savedName, async () => {
          await this.host.bridge.call('delete_theme', { name: this.savedName });
          return null;
        });
        if (!deleted) return;
        this.deleted = true;
        this.failure = null;
        this.host.closed();
      } catch (e) {
        this.host.showToast(errorText(e));
        this.failure = errorText(e);
        this.host.changed();
      }
    }, undefined);
  }
}
