import { describe, expect, it } from 'vitest';
import { windowBridge, type KeyPng } from '../src/bridge';

describe('the window transport', () => {
  it('sends calls as JSON text and reads results, sentences and pictures', async () => {
    const posted: unknown[] = [];
    const replies: Record<string, unknown> = {
      overview: { ok: { brightness: 50 } },
      delete_profile: { err: 'That profile is already gone' },
      render_key: { png: 'iVBORw==' },
      fonts: { png: 'iVBORw==', forNow: true },
    };
    const handler = {
      postMessage: async (text: string) => {
        const call = JSON.parse(text) as { id: number; cmd: string };
        posted.push(call);
        return JSON.stringify({ id: call.id, ...(replies[call.cmd] as object) });
      },
    };
    const bridge = windowBridge(handler, {});
    await expect(bridge.call('overview')).resolves.toEqual({ brightness: 50 });
    await expect(bridge.call('delete_profile', { name: 'x' })).rejects.toThrow('That profile is already gone');
    await expect(bridge.call('render_key', { pos: 0 })).resolves.toEqual(new Uint8Array([0x89, 0x50, 0x4e, 0x47]));
    // A picture lacking a layer for now is marked so; a complete one is not.
    expect(((await bridge.call('render_key', { pos: 0 })) as KeyPng).forNow).toBeUndefined();
    expect(((await bridge.call('fonts')) as KeyPng).forNow).toBe(true);
    expect(posted).toEqual([
      { id: 1, cmd: 'overview', args: {} },
      { id: 2, cmd: 'delete_profile', args: { name: 'x' } },
      { id: 3, cmd: 'render_key', args: { pos: 0 } },
      { id: 4, cmd: 'render_key', args: { pos: 0 } },
      { id: 5, cmd: 'fonts', args: {} },
    ]);
  });

  it('turns a failed message into a sentence and takes events from the shell', async () => {
    const host: { corvanelBridge?: { event: (m: unknown) => void } } = {};
    const bridge = windowBridge({ postMessage: () => Promise.reject(new Error('The window is closing')) }, host);
    await expect(bridge.call('overview')).rejects.toThrow('The window is closing');
    const seen: unknown[] = [];
    bridge.onEvent((name, payload) => seen.push([name, payload]));
    host.corvanelBridge!.event('{"event":"changed","payload":null}');
    host.corvanelBridge!.event({ event: 'deck-press', payload: [7, 1] });
    host.corvanelBridge!.event('not json');
    expect(seen).toEqual([['changed', null], ['deck-press', [7, 1]]]);
  });
});
