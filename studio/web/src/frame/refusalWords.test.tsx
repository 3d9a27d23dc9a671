import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { flush, reactHostPerTest } from './testHost';
import { resetBackendModeForTests } from '../backend/mode';
import { setWasmEngineForTests } from '../backend/engineSeam';
import { useHolderOnPageForTests } from '../backend/resultClient';
import { serviceErrorText } from '../backend/serviceRefusal';

// The views' tabs as the frame mounts them, filled in once the frame is loaded (they import it).
const mounted = vi.hoisted(() => ({ dbTabs: {} as Record<string, unknown> }));
vi.mock('./mounts', () => ({ dbMounts: mounted, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');
Object.assign(mounted.dbTabs, (await import('../views/db/tabs')).dbTabs);

const view = reactHostPerTest();

// The service's words to programs, long and about headers and the idle limit: never shown.
const PROGRAM_WORDS = (doing: string) =>
  `Another client's transaction is open on production.quorv: another tab or program${doing}. This statement was not run; try again once that client commits or rolls back (a transaction whose client sends nothing for 30 s is rolled back). A program holding a transaction over several requests sends the name its BEGIN's answer gave (its "client" member and X-Quorvel-Client header) with each of them, as a X-Quorvel-Client header or a "client" member`;

// What ends a program's transaction besides its own COMMIT or ROLLBACK: the service's idle limit,
// with the length the refusal gives.
const PROGRAM_ENDS = (limit: string) =>
  `a program ends it by committing or rolling back, and the local service rolls it back once that program has sent nothing ${limit}.`;

const CASES: ReadonlyArray<{ name: string; body: Record<string, unknown>; words: string }> = [
  {
    name: "another tab's or a program's transaction",
    body: { code: 'another_clients_transaction', idleSeconds: 30, error: PROGRAM_WORDS('') },
    words: `Another tab or program holds a transaction open on production.quorv. COMMIT or ROLLBACK in that tab, or closing it, ends it; ${PROGRAM_ENDS('for 30 s')}`,
  },
  {
    // A refusal that gives no length (or none the page can read) names the limit without one.
    name: 'a refusal without the idle limit',
    body: { code: 'another_clients_transaction', holder: 'program', idleSeconds: '30', error: PROGRAM_WORDS('') },
    words: `Another tab or program holds a transaction open on production.quorv. COMMIT or ROLLBACK in that tab, or closing it, ends it; ${PROGRAM_ENDS("for the service's idle limit")}`,
  },
  {
    name: 'a tab that keeps its transaction alive',
    body: { code: 'another_clients_transaction', holder: 'kept_alive', error: PROGRAM_WORDS('') },
    words: 'Another tab holds a transaction open on production.quorv. COMMIT or ROLLBACK in that tab, or closing it, ends it.',
  },
  {
    // A tab that has just begun sends no keep-alive yet either: the page cannot call it a program.
    name: 'a holder the service calls a program',
    body: { code: 'another_clients_transaction', holder: 'program', idleSeconds: 5, error: PROGRAM_WORDS('') },
    words: `Another tab or program holds a transaction open on production.quorv. COMMIT or ROLLBACK in that tab, or closing it, ends it; ${PROGRAM_ENDS('for 5 s')}`,
  },
  {
    name: "another tab's import, by its holder",
    body: { code: 'another_clients_transaction', holder: 'import', error: 'Another client is importing' },
    words:
      'An import in another tab or program holds a transaction open on production.quorv. It ends when the import finishes or is stopped (closing that tab stops it, keeping none of its rows).',
  },
  {
    name: "another tab's import",
    body: { code: 'another_clients_transaction', error: PROGRAM_WORDS(' is running an import') },
    words:
      'An import in another tab or program holds a transaction open on production.quorv. It ends when the import finishes or is stopped (closing that tab stops it, keeping none of its rows).',
  },
  // A refusal the page has no words of its own for is shown in the service's.
  { name: 'a refusal without a code', body: { error: 'The database is being replaced' }, words: 'The database is being replaced.' },
];

// A local service on which another client holds a transaction that refuses what this page asks
// (after `freeListings` listings answered before it began) until `free`; its one table counts 2 rows.
let refusal: Record<string, unknown> = {};
let freeListings = 0;
let free = false;
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const service = vi.fn(async (url: string, init: RequestInit = {}) => {
  const path = new URL(url).pathname;
  if (path === '/api/system-specs') return json({});
  if (path === '/api/quorvel/tables' && (free || freeListings > 0)) {
    freeListings -= 1;
    return json([{ name: 'orders', columns: [{ name: 'id', data_type: 'Integer', primary_key: true }] }]);
  }
  if (path === '/api/quorvel/query' && free) return json({ type: 'query', rows: [{ n: 2 }] });
  if (path === '/api/quorvel/tables' || path === '/api/quorvel/query') return json(refusal, 409);
  return json({ error: `unexpected ${path} ${String(init.body)}` }, 422);
});

beforeEach(() => {
  localStorage.clear();
  resetBackendModeForTests();
  useHolderOnPageForTests();
  setWasmEngineForTests({ loadWasmEngine: async () => false, isWasmEngineLoaded: () => false, runSqlOnWasm: () => ({}) as never });
  vi.stubGlobal('location', new URL('http://127.0.0.1:3020/'));
  vi.stubGlobal('fetch', service);
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }));
  freeListings = 0;
  free = false;
});
afterEach(() => {
  vi.unstubAllGlobals();
  setWasmEngineForTests(null);
});

const text = (testId: string) => view.host.querySelector(`[data-testid="${testId}"]`)?.textContent ?? null;
const click = async (label: string) => {
  const button = [...view.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!;
  await act(async () => button.click());
  await flush();
};

describe("the page's words beside another client's transaction", () => {
  it('names each holder and what ends its transaction, never the words for programs', () => {
    for (const c of CASES) expect(`${serviceErrorText(c.body, 'production.quorv')}${c.body.code ? '' : '.'}`, c.name).toBe(c.words);
    // Other failures keep the service's words; an answer without an error has none.
    expect(serviceErrorText({ code: 'transaction_rolled_back', error: 'Your transaction on a was rolled back' }, 'a')).toBe('Your transaction on a was rolled back');
    expect(serviceErrorText({ type: 'query', rows: [] }, 'a')).toBeNull();
  });

  it.each(CASES)('$name: the side panel, Inventory, Storage and the Export toast say it', async ({ body, words }) => {
    refusal = body;
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    const panel = `The tables of production.quorv cannot be listed: ${words}`;
    expect(text('engine-unlisted')).toBe(`${panel} This list is read again every few seconds, and when you come back to this tab.`);
    await click('Export');
    expect(view.host.querySelector('.toast')?.textContent).toBe(`Nothing was exported: the tables of production.quorv could not be read. ${words}`);
    await click('Data Inventory');
    expect(text('inventory-engine-unlisted')).toBe(panel);
    await click('Storage Diagnostics');
    expect(text('storage-engine-unlisted')).toBe(panel);
    expect(view.host.textContent).not.toContain('X-Quorvel-Client');
  });

  it('a tab that listed its tables before the refusal says why its rows are not counted, and counts them once it ends', async () => {
    refusal = CASES[3].body;
    freeListings = 1;
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await click('Data Inventory');
    await flush();
    expect(text('inventory-engine-rows')).toBe('not counted');
    expect(text('inventory-engine-uncounted')).toBe(
      `The rows of production.quorv could not be counted: ${CASES[3].words} They are counted again every few seconds, and when you come back to this tab.`,
    );
    // The import ends; the user comes back to the tab.
    free = true;
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await flush();
    expect(text('inventory-engine-rows')).toBe('2');
    expect(text('inventory-engine-uncounted')).toBeNull();
  });
});
