import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ANSWERS_PATIENCE_MS, ANSWERS_WAIT_TEXT, busyWaitText, SERVICE_CLIENT_HEADER, serviceClientName, serviceFetch, serviceWaits } from './fetchTimeout';
import { resetBackendModeForTests } from './mode';
import { runSql, SERVICE_ANSWERS_TEXT, SERVICE_TIMEOUT_TEXT } from './runSql';
import { setWasmEngineForTests } from './engineSeam';
import { useHolderOnPageForTests } from './resultClient';
import { openServiceTransactions, resetKeepAlive } from './keepAlive';

// What the page sends the local service: every request, its URL, the client header and body.
interface Sent {
  url: string;
  client: string | null;
  body: string;
  keepalive: boolean;
}
let sent: Sent[] = [];
const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
  if (url.includes('/api/system-specs')) return new Response('{}', { status: 200 });
  sent.push({
    url,
    client: new Headers(init.headers).get(SERVICE_CLIENT_HEADER),
    body: String(init.body ?? ''),
    keepalive: init.keepalive === true,
  });
  return new Response(JSON.stringify({ type: 'execute', affectedRows: 0 }), { status: 200, headers: { 'Content-Type': 'application/json' } });
});

beforeEach(() => {
  resetBackendModeForTests();
  useHolderOnPageForTests();
  setWasmEngineForTests(null);
  vi.stubGlobal('location', new URL('http://localhost:5173/'));
  vi.stubGlobal('fetch', fetchMock);
  sent = [];
});
afterEach(() => vi.unstubAllGlobals());

describe("the page's name as a client of the local service", () => {
  it('goes with every statement, the same for the whole page life, and an unloading page releases it', async () => {
    const name = serviceClientName();
    expect(name).toMatch(/^page-[0-9a-f]{24}$/);
    await runSql('BEGIN', 'a.quorv');
    await runSql('INSERT INTO t VALUES (1)', 'a.quorv', 0, { hold: true });
    await serviceFetch('http://127.0.0.1:3020/api/quorvel/tables?db=a.quorv', {}, 5000);
    await serviceFetch('http://127.0.0.1:3020/api/training/status', {}, 5000);
    expect(sent.map((s) => [new URL(s.url).pathname, s.client ?? JSON.parse(s.body || '{}').client ?? null])).toEqual([
      ['/api/quorvel/query', name],
      ['/api/quorvel/query', name],
      ['/api/quorvel/tables', name],
      ['/api/training/status', null],
    ]);

    sent = [];
    window.dispatchEvent(new Event('pagehide'));
    await Promise.resolve();
    expect(sent).toEqual([{ url: 'http://127.0.0.1:3020/api/quorvel/release', client: null, body: JSON.stringify({ client: name }), keepalive: true }]);
  });
});

// A service whose statement answers never come until the test says, and whose answers probe says
// what `busy` holds.
describe('a statement held back behind answers other clients have not taken', () => {
  let busy = true;
  let release: ((r: Response) => void) | null = null;
  const waitingService = vi.fn(async (url: string, init: RequestInit = {}) => {
    if (url.includes('/api/system-specs')) return new Response('{}', { status: 200 });
    if (url.includes('/api/quorvel/answers')) return new Response(JSON.stringify({ busy }), { status: 200 });
    return new Promise<Response>((resolve, reject) => {
      release = resolve;
      init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });
  });
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', waitingService);
    busy = true;
    release = null;
  });
  afterEach(() => vi.useRealTimers());

  it.each([false, true])('hold %s: waits past the time-out while the service says so, and gets its answer', async (hold) => {
    const out = runSql('SELECT 1', 'a.quorv', 0, { hold });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(release).not.toBeNull();
    // The workbench's statement waits in the result worker; the page says so all the same.
    expect(busyWaitText(0)).toBe(ANSWERS_WAIT_TEXT);
    release!(new Response(JSON.stringify({ type: 'query', rows: [{ n: 1 }] }), { status: 200, headers: { 'Content-Type': 'application/json' } }));
    expect(await out).toMatchObject({ source: 'native', rows: [{ n: 1 }] });
    expect(serviceWaits.get()).toEqual([]);
  });

  it('gives up with words that say why once the patience is spent, and at the time-out when the service is not busy', async () => {
    const held = runSql('SELECT 1', 'a.quorv', 0, { hold: true });
    await vi.advanceTimersByTimeAsync(ANSWERS_PATIENCE_MS + 10_000);
    expect(await held).toMatchObject({ error: SERVICE_ANSWERS_TEXT });
    busy = false;
    const plain = runSql('SELECT 1', 'a.quorv');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await plain).toMatchObject({ error: SERVICE_TIMEOUT_TEXT });
  });
});

// A page whose transaction is open says it is there at a third of the limit the service
// announced, as long as the service says the transaction is open, and shows that it is open.
describe('a keep-alive while the page holds a transaction', () => {
  let open: string[] = [];
  const keepAlives: Sent[] = [];
  const service = vi.fn(async (url: string, init: RequestInit = {}) => {
    if (url.includes('/api/system-specs')) return new Response('{}', { status: 200 });
    const entry = { url, client: new Headers(init.headers).get(SERVICE_CLIENT_HEADER), body: String(init.body ?? ''), keepalive: false };
    if (url.endsWith('/api/quorvel/keepalive')) {
      keepAlives.push(entry);
      return new Response(JSON.stringify({ open, idleSeconds: 6 }), { status: 200 });
    }
    const sql = JSON.parse(entry.body).sql as string;
    if (sql === 'BEGIN') open = ['a.quorv'];
    if (sql === 'COMMIT') open = [];
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (open.length > 0) Object.assign(headers, { 'X-Quorvel-Client': serviceClientName(), 'X-Quorvel-Idle-Seconds': '6' });
    return new Response(JSON.stringify({ type: 'execute', affectedRows: 0 }), { status: 200, headers });
  });
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', service);
    resetKeepAlive();
    open = [];
    keepAlives.length = 0;
  });
  afterEach(() => {
    resetKeepAlive();
    vi.useRealTimers();
  });

  it.each([false, true])('hold %s: beats every third of the limit while open, and stops when it ends', async (hold) => {
    await runSql('BEGIN', 'a.quorv', 0, { hold });
    expect(openServiceTransactions.get()).toEqual(['a.quorv']);
    await vi.advanceTimersByTimeAsync(1999);
    expect(keepAlives).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(keepAlives.map((k) => k.client)).toEqual([serviceClientName(), serviceClientName(), serviceClientName()]);
    await runSql('COMMIT', 'a.quorv', 0, { hold });
    expect(openServiceTransactions.get()).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(keepAlives).toHaveLength(3);
  });

  it('a transaction the service rolled back is no longer shown open', async () => {
    await runSql('BEGIN', 'a.quorv');
    open = [];  // rolled back by the service meanwhile
    await vi.advanceTimersByTimeAsync(2000);
    expect(keepAlives).toHaveLength(1);
    expect(openServiceTransactions.get()).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(keepAlives).toHaveLength(1);
  });
});
