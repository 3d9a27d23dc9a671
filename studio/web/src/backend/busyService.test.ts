import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUSY_RETRIES, busyWaitText, DATABASE_NOTICE_HEADER, retryWaitMs, serviceDatabaseNotice, serviceFetch, serviceWaits } from './fetchTimeout';
import { resetBackendModeForTests } from './mode';
import { runSql } from './runSql';
import { setWasmEngineForTests } from './engineSeam';
import { useHolderOnPageForTests } from './resultClient';
import { postJson, ServiceError } from '../ai/forge/forgeApi';

// A fake local service: the status probe answers, and each other request takes the next of
// `answers` (the last one repeats). Every request's body is kept as text, to see that a retry
// sends the same bytes again.
interface Answer {
  status: number;
  body: string;
  retryAfter?: string;
}
const busy = (retryAfter?: string): Answer => ({
  status: 503,
  body: JSON.stringify({ error: 'The service holds as many request bodies as it can; try again shortly' }),
  retryAfter,
});
const BUSY_TEXT = 'The service holds as many request bodies as it can; try again shortly';

let answers: Answer[] = [];
let sent: string[] = [];
const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
  if (url.includes('/api/system-specs')) return new Response('{}', { status: 200 });
  if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
  sent.push(init.body instanceof Blob ? await init.body.text() : String(init.body ?? ''));
  const a = answers.length > 1 ? answers.shift()! : answers[0];
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (a.retryAfter !== undefined) headers['Retry-After'] = a.retryAfter;
  return new Response(a.body, { status: a.status, headers });
});

beforeEach(() => {
  vi.useFakeTimers();
  resetBackendModeForTests();
  useHolderOnPageForTests();
  setWasmEngineForTests(null);
  vi.stubGlobal('location', new URL('http://localhost:5173/'));
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockClear();
  answers = [];
  sent = [];
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Lets the call run until it waits, then says what the screens show. */
async function shownWhileWaiting(): Promise<string | null> {
  await vi.advanceTimersByTimeAsync(0);
  const waits = serviceWaits.get();
  return waits.length === 0 ? null : busyWaitText(waits[0].until - Date.now());
}

const upload = new File(['{"instruction":"say \\"hi\\"","output":"hi"}\n'], 'data.jsonl', { type: 'application/x-ndjson' });

// Each road the page takes to the service, with what its success and its failure look like.
const roads: Array<{ name: string; call: () => Promise<unknown>; succeeded: (r: unknown) => void; failedWith: (r: () => Promise<unknown>) => Promise<void> }> = [
  {
    name: 'a statement (whole answer)',
    call: () => runSql('SELECT 1', 'a.quorv'),
    succeeded: (r) => expect(r).toMatchObject({ source: 'native', rows: [{ n: 1 }] }),
    failedWith: async (p) => expect(await p()).toMatchObject({ error: BUSY_TEXT }),
  },
  {
    name: 'a statement of the workbench (held answer)',
    call: () => runSql('SELECT 1', 'a.quorv', 0, { hold: true }),
    succeeded: (r) => expect(r).toMatchObject({ source: 'native', rows: [{ n: 1 }] }),
    failedWith: async (p) => expect(await p()).toMatchObject({ error: BUSY_TEXT }),
  },
  {
    name: 'an upload (a File body)',
    call: async () => {
      const res = await serviceFetch('http://127.0.0.1:3020/api/training/dataset', { method: 'POST', body: upload }, 15_000);
      return { status: res.status, body: await res.json() };
    },
    succeeded: (r) => expect(r).toMatchObject({ status: 200 }),
    failedWith: async (p) => expect(await p()).toMatchObject({ status: 503, body: { error: BUSY_TEXT } }),
  },
  {
    name: 'a forge request',
    call: () => postJson('/api/training/dataset/profile', { rows: 1 }, 'fallback'),
    succeeded: (r) => expect(r).toMatchObject({ type: 'query' }),
    failedWith: async (p) => {
      const e = await p().catch((x: unknown) => x);
      expect(e).toBeInstanceOf(ServiceError);
      expect((e as Error).message).toBe(BUSY_TEXT);
    },
  },
];

describe('a busy local service', () => {
  it.each([
    ['3', 3000],
    ['1', 1000],
    [null, 2000],
    ['', 2000],
    ['soon', 2000],
    ['-4', 2000],
    ['1.5', 2000],
    ['0', 1000],
    ['86400', 10_000],
    ['99999999999999', 2000],
  ])('waits as Retry-After %j says, within bounds: %d ms', (header, ms) => {
    expect(retryWaitMs(header)).toBe(ms);
  });

  it('reads Retry-After given as a date', () => {
    const now = Date.UTC(2025, 0, 1, 12, 0, 0);
    expect(retryWaitMs('Wed, 01 Jan 2025 12:00:04 GMT', now)).toBe(4000);
    expect(retryWaitMs('Wed, 01 Jan 2025 11:00:00 GMT', now)).toBe(1000);
  });

  it.each(roads)('$name: a 503 is tried again after its wait, showing the wait', async ({ call, succeeded }) => {
    answers = [busy('3'), { status: 200, body: JSON.stringify({ type: 'query', rows: [{ n: 1 }] }) }];
    const out = call();
    expect(await shownWhileWaiting()).toBe('The service is busy; retrying in 3 s…');
    await vi.advanceTimersByTimeAsync(2000);
    expect(await shownWhileWaiting()).toBe('The service is busy; retrying in 1 s…');
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    succeeded(await out);
    expect(sent).toHaveLength(2);
    // The same bytes went both times.
    expect(sent[1]).toBe(sent[0]);
    expect(serviceWaits.get()).toEqual([]);
  });

  it.each(roads)('$name: a service that stays busy ends in its own failure', async ({ call, failedWith }) => {
    answers = [busy()];
    await failedWith(async () => {
      const out = call();
      out.catch(() => {}); // looked at once the waits are over
      await vi.runAllTimersAsync();
      return out;
    });
    expect(sent).toHaveLength(BUSY_RETRIES + 1);
    expect(serviceWaits.get()).toEqual([]);
  });

  it('gives the waits the default when Retry-After is missing or garbage, and stops on an abort', async () => {
    answers = [busy(), busy('later'), { status: 200, body: '{}' }];
    const done = serviceFetch('http://127.0.0.1:3020/x', {}, 5000);
    await vi.advanceTimersByTimeAsync(1999);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect((await done).status).toBe(200);

    answers = [busy('5')];
    sent = [];
    const ctrl = new AbortController();
    const aborted = serviceFetch('http://127.0.0.1:3020/x', { signal: ctrl.signal }, 5000).catch((e: unknown) => e);
    expect(await shownWhileWaiting()).toBe('The service is busy; retrying in 5 s…');
    ctrl.abort();
    expect(await aborted).toMatchObject({ name: 'AbortError' });
    expect(serviceWaits.get()).toEqual([]);
    await vi.runAllTimersAsync();
    expect(sent).toHaveLength(1);
  });

  it('does not retry other failures', async () => {
    answers = [{ status: 500, body: JSON.stringify({ error: 'no such table: t' }), retryAfter: '1' }];
    expect(await runSql('SELECT * FROM t', 'a.quorv')).toMatchObject({ error: 'no such table: t' });
    expect(sent).toHaveLength(1);
  });
});

describe('what the service says of a database it opened', () => {
  it('reaches the page once, from whichever answer carries it', async () => {
    vi.useRealTimers();
    const said: string[] = [];
    const stop = serviceDatabaseNotice.subscribe(() => said.push(serviceDatabaseNotice.get()));
    const notice = 'The log beside a.quorv was written for another database file or another state of this one; it was set aside as a.quorv-wal.unmatched, bytes unchanged, and the database opened as its file stands';
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) =>
        new Response('[]', { status: 200, headers: url.endsWith('first') ? { [DATABASE_NOTICE_HEADER]: notice } : {} }),
      ),
    );
    await serviceFetch('http://127.0.0.1:3020/first', {}, 1000);
    await serviceFetch('http://127.0.0.1:3020/second', {}, 1000);
    stop();
    expect(said).toEqual([notice]);
  });
});
