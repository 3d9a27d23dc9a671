import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadRole, maskKey, pingHub, ROLE_KEY, sampleQueue, saveRole, simulateSync } from './hub';

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('role storage', () => {
  it.each([
    [null, 'standalone'],
    ['edge', 'edge'],
    ['central', 'central'],
    ['root', 'standalone'],
  ])('stored %j reads as %s', (stored, role) => {
    if (stored !== null) localStorage.setItem(ROLE_KEY, stored);
    expect(loadRole()).toBe(role);
  });

  it('stores only the role', () => {
    saveRole('central');
    expect(Object.keys(localStorage)).toEqual([ROLE_KEY]);
    expect(localStorage.getItem(ROLE_KEY)).toBe('central');
  });
});

describe('pingHub', () => {
  it('an opaque answer counts as reachable with at least 1 ms', async () => {
    const seen: RequestInit[] = [];
    vi.stubGlobal('fetch', async (_u: string, init: RequestInit) => { seen.push(init); return new Response(null, { status: 200 }); });
    const r = await pingHub('https://hub.local:8443');
    expect(r.status).toBe('ok');
    expect(r.latencyMs).toBeGreaterThanOrEqual(1);
    expect(r.message).toBe(`Datacenter connection verified! Measured latency: ${r.latencyMs}ms`);
    expect(seen[0]).toMatchObject({ method: 'HEAD', mode: 'no-cors' });
  });

  it('a refused connection cannot connect', async () => {
    vi.stubGlobal('fetch', async () => { throw new TypeError('Failed to fetch'); });
    expect(await pingHub('https://hub.local:8443')).toEqual({ status: 'error', message: 'Could not connect to https://hub.local:8443 (Server offline or unreachable).' });
  });

  it('a server that never answers times out after 2 s', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', (_u: string, init: RequestInit) => new Promise((_r, reject) => {
      init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    }));
    const pending = pingHub('https://hub.local:8443');
    await vi.advanceTimersByTimeAsync(2000);
    expect(await pending).toEqual({ status: 'error', message: 'Timeout: Server https://hub.local:8443 did not respond.' });
  });
});

describe('simulateSync', () => {
  it('marks each delta in turn and logs the FedAvg push', async () => {
    vi.useFakeTimers();
    const marked: string[] = [];
    const done = simulateSync(sampleQueue(), (id) => marked.push(id), () => new Date(2026, 0, 2, 7, 5));
    await vi.advanceTimersByTimeAsync(1200);
    expect(marked).toEqual(['q_1']);
    await vi.advanceTimersByTimeAsync(1200);
    expect(marked).toEqual(['q_1', 'q_2']);
    await vi.advanceTimersByTimeAsync(800);
    expect(await done).toMatchObject({ action: 'PUSH_DELTA (FedAvg)', fromNode: 'This Device', toNode: 'Enterprise Datacenter', modelName: 'QuorvLM-Clinical (Update Delta v1.3)', sizeMb: 27, status: 'success', durationSec: 2.8, timestamp: '07:05' });
  });
});

it('masks every character of the key', () => {
  expect(maskKey('kv-link-3a61c0e95b27fd')).toBe('•'.repeat(22));
});
