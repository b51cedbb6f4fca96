// Carrying a change made to one copy of a value over to another copy that went its own way
// since: a late change to a profile that has been opened again meanwhile.

import type { Json, JsonObject } from './catalogue';

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Equal as JSON values, whatever the order of the members. */
export function sameJson(a: Json | undefined, b: Json | undefined): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => sameJson(v, b[i]));
  if (isObject(a) && isObject(b)) {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    return [...keys].every((k) => sameJson(a[k], b[k]));
  }
  return false;
}

const CONFLICT = Symbol('conflict');

function merge(base: Json | undefined, next: Json | undefined, current: Json | undefined): Json | undefined | typeof CONFLICT {
  if (sameJson(base, next)) return current;
  if (sameJson(base, current)) return next;
  if (isObject(base) && isObject(next) && isObject(current)) {
    const out: JsonObject = { ...current };
    for (const k of new Set([...Object.keys(base), ...Object.keys(next)])) {
      const v = merge(base[k], next[k], current[k]);
      if (v === CONFLICT) return CONFLICT;
      if (v === undefined) delete out[k];
      else out[k] = v;
    }
    return out;
  }
  // Lists are merged place by place only while none has grown or shrunk: a place may hold
  // something else after a move.
  if (Array.isArray(base) && Array.isArray(next) && Array.isArray(current)
    && base.length === next.length && base.length === current.length) {
    const out: Json[] = [];
    for (let i = 0; i < base.length; i++) {
      const v = merge(base[i], next[i], current[i]);
      if (v === CONFLICT || v === undefined) return CONFLICT;
      out.push(v);
    }
    return out;
  }
  return CONFLICT;
}

/**
 * `current` with what changed from `base` to `next` made to it too, or null when `current`
 * was changed since `base` at a place that change touches (the later change there stands).
 */
export function rebase<T extends Json>(base: T, next: T, current: T): T | null {
  const v = merge(base, next, current);
  return v === CONFLICT || v === undefined ? null : (v as T);
}
