import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { flush, reactHostPerTest } from './testHost';
import { resetBackendModeForTests } from '../backend/mode';
import { setWasmEngineForTests } from '../backend/engineSeam';
import { useHolderOnPageForTests } from '../backend/resultClient';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');

const view = reactHostPerTest();

// A local service (the page is served by it) whose database holds one table, and on which
// another client's transaction is open until the test ends it: until then it refuses this page's
// table listing and statements in its own words.
const OTHERS = "Another client's transaction is open on production.quorv; this statement was not run";
let othersOpen = true;
// When set, the next listing's answer waits for it.
let listingGate: Promise<void> | null = null;
const asked: string[] = [];
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const service = vi.fn(async (url: string, init: RequestInit = {}) => {
  const path = new URL(url).pathname;
  asked.push(path);
  if (path === '/api/system-specs') return json({});
  if (path === '/api/quorvel/tables' && listingGate) {
    const gate = listingGate;
    listingGate = null;
    await gate;
  }
  if (othersOpen) return json({ error: OTHERS }, 409);
  if (path === '/api/quorvel/tables') return json([{ name: 'orders', columns: [{ name: 'id', data_type: 'Integer', primary_key: true }, { name: 'item', data_type: 'Text' }] }]);
  const { sql } = JSON.parse(String(init.body)) as { sql: string };
  if (sql === 'SELECT * FROM orders') return json({ type: 'query', rows: [{ id: 1, item: 'tea' }, { id: 2, item: 'rice' }] });
  return json({ error: `unexpected ${sql}` }, 422);
});

let downloads: Blob[] = [];
beforeEach(() => {
  localStorage.clear();
  resetBackendModeForTests();
  useHolderOnPageForTests();
  setWasmEngineForTests({ loadWasmEngine: async () => false, isWasmEngineLoaded: () => false, runSqlOnWasm: () => ({}) as never });
  vi.stubGlobal('location', new URL('http://127.0.0.1:3020/'));
  vi.stubGlobal('fetch', service);
  downloads = [];
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: (b: Blob) => (downloads.push(b), 'blob:x'), revokeObjectURL: () => {} }));
  othersOpen = true;
  listingGate = null;
  asked.length = 0;
});
afterEach(() => {
  vi.unstubAllGlobals();
  setWasmEngineForTests(null);
});

const text = (testId: string) => view.host.querySelector(`[data-testid="${testId}"]`)?.textContent ?? null;
const engineListed = () => [...view.host.querySelectorAll('[data-testid="engine-table-list"] [data-table]')].map((b) => (b as HTMLElement).dataset.table);
const toast = () => view.host.querySelector('.toast')?.textContent ?? '';
const clickExport = async () => {
  const button = [...view.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Export')!;
  await act(async () => button.click());
  await flush();
};

describe("a tab opened beside another client's transaction on the local service", () => {
  it('says why its panel has no engine tables, exports nothing meanwhile, and lists them once the transaction ended', async () => {
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();

    // The panel keeps the engine's section, with the service's words in place of its tables; the
    // page's samples stay labelled as not in the engine.
    expect(text('engine-unlisted')).toBe(
      `The tables of production.quorv cannot be listed: ${OTHERS}. This list is read again every few seconds, and when you come back to this tab.`,
    );
    expect(engineListed()).toEqual([]);
    expect(view.host.textContent).toContain('Page sample tables (not in the engine)');

    // Export asks again, is refused, and writes no file (the samples under the database's name).
    const before = asked.length;
    await clickExport();
    expect(asked.slice(before)).toEqual(['/api/quorvel/tables']);
    expect(downloads).toEqual([]);
    expect(toast()).toBe(`Nothing was exported: the tables of production.quorv could not be read. ${OTHERS}.`);

    // The other client commits; the user comes back to the tab: the panel lists the engine's table.
    othersOpen = false;
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await flush();
    expect(text('engine-unlisted')).toBeNull();
    expect(engineListed()).toEqual(['orders']);

    await clickExport();
    expect(downloads).toHaveLength(1);
    const file = JSON.parse(await downloads[0].text()) as { vaultName: string; schemas: Array<{ name: string; rowCount: number }>; rowsByTable: Record<string, unknown[]> };
    expect(file.vaultName).toBe('production.quorv');
    expect(file.schemas.map((s) => [s.name, s.rowCount])).toEqual([['orders', 2]]);
    expect(file.rowsByTable.orders).toEqual([{ id: 1, item: 'tea' }, { id: 2, item: 'rice' }]);
    expect(toast()).toMatch(/^Exported 2 rows to Studio JSON file production\.quorvstudio\.json/);
  });

  it('an Export before the first listing came back still reads the engine, never the page samples', async () => {
    othersOpen = false;
    let answerFirst = () => {};
    listingGate = new Promise<void>((r) => (answerFirst = r));
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    expect(asked).toEqual(['/api/quorvel/tables']);
    await clickExport();
    answerFirst();
    await flush();
    expect(downloads).toHaveLength(1);
    const file = JSON.parse(await downloads[0].text()) as { schemas: Array<{ name: string }> };
    expect(file.schemas.map((s) => s.name)).toEqual(['orders']);
    expect(engineListed()).toEqual(['orders']);
  });
});
