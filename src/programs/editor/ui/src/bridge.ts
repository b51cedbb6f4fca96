// The page's one way to the program: calls with replies, and events. Two transports share one
// message form: the window's script-message handler and the test server's WebSocket.

export type EventName = 'changed' | 'deck-press' | 'record-stopped';
export type EventHandler = (name: string, payload: unknown) => void;

export interface Bridge {
  /** Runs one command; resolves with its result (PNG bytes for render_key) or rejects with its sentence. */
  call(cmd: string, args?: object): Promise<unknown>;
  onEvent(handler: EventHandler): () => void;
}

export class CommandError extends Error {}

/** A key picture; `forNow` when a layer was left out for now (SVG drawing unavailable), so it is asked for again later. */
export type KeyPng = Uint8Array & { forNow?: true };

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

/** Reads one reply object and settles its pending call; the PNG comes already decoded. */
function settle(pending: Pending, reply: Record<string, unknown>): void {
  if (typeof reply['err'] === 'string') pending.reject(new CommandError(reply['err']));
  else if (typeof reply['png'] === 'string') {
    const png: KeyPng = fromBase64(reply['png']);
    if (reply['forNow'] === true) png.forNow = true;
    pending.resolve(png);
  }
  else if ('ok' in reply) pending.resolve(reply['ok']);
  else pending.reject(new CommandError('The program sent a reply the page could not read'));
}

export function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

function parse(message: unknown): Record<string, unknown> | null {
  try {
    const value = typeof message === 'string' ? JSON.parse(message) : message;
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

class Events {
  private handlers = new Set<EventHandler>();
  on(handler: EventHandler): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }
  deliver(message: unknown): void {
    const m = parse(message);
    if (!m || typeof m['event'] !== 'string') return;
    for (const h of this.handlers) h(m['event'], m['payload'] ?? null);
  }
}

interface ScriptHandler {
  postMessage(message: string): Promise<unknown>;
}

/** The window's script-message bridge: postMessage answers with a promise of the reply. */
export function windowBridge(handler: ScriptHandler, host: { corvanelBridge?: unknown }): Bridge {
  const events = new Events();
  host.corvanelBridge = { event: (message: unknown) => events.deliver(message) };
  let next = 1;
  return {
    call(cmd, args = {}) {
      const id = next++;
      return new Promise((resolve, reject) => {
        handler.postMessage(JSON.stringify({ id, cmd, args })).then(
          (reply) => {
            const r = parse(reply);
            if (r) settle({ resolve, reject }, r);
            else reject(new CommandError('The program sent a reply the page could not read'));
          },
          (e: unknown) => reject(new CommandError(e instanceof Error ? e.message : String(e))),
        );
      });
    },
    onEvent: (h) => events.on(h),
  };
}

/** The test server's WebSocket; calls made before it opens wait for it. */
export function socketBridge(url: string): Bridge {
  const events = new Events();
  const pending = new Map<number, Pending>();
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  const open = new Promise<void>((resolve) => socket.addEventListener('open', () => resolve()));
  socket.addEventListener('message', (e: MessageEvent) => {
    if (e.data instanceof ArrayBuffer) {
      if (e.data.byteLength < 8) return;
      const id = Number(new DataView(e.data).getBigUint64(0));
      const p = pending.get(id);
      pending.delete(id);
      p?.resolve(new Uint8Array(e.data, 8));
      return;
    }
    const m = parse(e.data);
    if (!m) return;
    if ('event' in m) return events.deliver(m);
    const id = m['id'];
    if (typeof id !== 'number') return;
    const p = pending.get(id);
    pending.delete(id);
    if (p) settle(p, m);
  });
  socket.addEventListener('close', () => {
    for (const p of pending.values()) p.reject(new CommandError('The connection to the program was lost'));
    pending.clear();
  });
  let next = 1;
  return {
    async call(cmd, args = {}) {
      await open;
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    onEvent: (h) => events.on(h),
  };
}

/** Picks the transport: the window's handler when it exists, else the test server's socket. */
export function startBridge(w: Window & typeof globalThis): Bridge {
  const handler = (w as unknown as { webkit?: { messageHandlers?: { corvanel?: ScriptHandler } } }).webkit
    ?.messageHandlers?.corvanel;
  if (handler) return windowBridge(handler, w as unknown as { corvanelBridge?: unknown });
  const token = new URLSearchParams(w.location.search).get('token') ?? '';
  const scheme = w.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return socketBridge(`${scheme}//${w.location.host}/bridge?token=${encodeURIComponent(token)}`);
}
