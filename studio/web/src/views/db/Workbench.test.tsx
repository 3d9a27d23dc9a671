import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { reactHostPerTest } from '../../frame/testHost';
import type { QueryResult } from '../../types';
import { resetDesktopDatabaseForTests } from '../../backend/desktopDb';
import { useHolderOnPageForTests } from '../../backend/resultClient';
import { runSql } from '../../backend/runSql';
import { TableView } from '../../frame/TableView';
import type { ViewsEnv } from './env';
import { Workbench } from './Workbench';
import { workbenchView } from './workbenchState';

// The window keeps a large answer and hands it over in pieces; the workbench shows it a page at a
// time and pages, sorts, filters and inspects the whole of it through the holder.
const ROWS = 12345;
const record = (i: number) => ({ columns: ['id', 'name'], values: [{ Integer: i }, { Text: `n${i}` }] });

const shown = reactHostPerTest();
let calls: string[];
// Pieces after the first wait for this, when set.
let gate: Promise<void> | null;

beforeEach(() => {
  resetDesktopDatabaseForTests();
  useHolderOnPageForTests();
  calls = [];
  gate = null;
  vi.stubGlobal('__QUORVEL_IPC__', {
    invoke: async (command: string, args: Record<string, string> = {}) => {
      calls.push(command === 'held_rows' ? `held_rows ${args.start}` : command);
      if (command === 'open_database') return 'Connected to QuorvelDB';
      if (command === 'run_sql_held') return { held: 7, rows: ROWS };
      if (command === 'held_rows') {
        if (gate && args.start !== '0') await gate;
        if (args.held !== '7') throw new Error('That result is no longer held');
        const start = Number(args.start);
        // The window may cut a piece short of the rows asked for.
        const end = Math.min(ROWS, start + Math.min(Number(args.count), 4000));
        return JSON.stringify(Array.from({ length: end - start }, (_, k) => record(start + k)));
      }
      if (command === 'held_release') return true;
      throw new Error(`unexpected ${command}`);
    },
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

function env(result: QueryResult | null): ViewsEnv {
  return {
    tables: [],
    engineWorld: true,
    selectedTable: null,
    activeDb: ':memory:',
    encrypted: false,
    result,
    scriptReport: null,
    running: false,
    runCount: 1,
    sqlText: 'SELECT * FROM big',
    setSqlText: () => {},
    runQuery: async () => null,
    addTable: () => {},
    selectTable: () => {},
    openTab: () => {},
    openAi: () => {},
    showToast: () => {},
    TableView,
  };
}

const text = (testId: string) => shown.host.querySelector(`[data-testid="${testId}"]`)?.textContent ?? '';
const firstIds = () => [...shown.host.querySelectorAll('.tv-row')].slice(0, 3).map((r) => r.querySelector('[role="cell"]')?.textContent);
const click = (el: Element | null) => act(() => (el as HTMLElement).click());
const button = (label: string) => shown.host.querySelector(`[aria-label="${label}"]`);
// The holder answers asynchronously: wait inside act for what the view shows next.
const settled = (check: () => void) =>
  vi.waitFor(async () => {
    await act(async () => {});
    check();
  });

describe('a held result in the workbench', () => {
  it('shows the editor and no grid before any statement ran', () => {
    act(() => shown.root.render(<Workbench env={env(null)} />));
    expect(shown.host.querySelector('textarea[aria-label="SQL editor"]')).not.toBeNull();
    expect(shown.host.querySelector('[data-testid="result-page"]')).toBeNull();
  });

  it('shows the first page at once and pages, sorts, filters and inspects the whole result', async () => {
    const result = await runSql('SELECT * FROM big', ':memory:', 0, { hold: true });
    expect(result.held?.rowCount).toBe(ROWS);
    expect(result.rows).toHaveLength(1000);
    await vi.waitFor(() => expect(calls.at(-1)).toBe('held_release'));
    expect(calls.filter((c) => c.startsWith('held_rows'))).toEqual(['held_rows 0', 'held_rows 4000', 'held_rows 8000', 'held_rows 12000']);

    workbenchView.set({ ...workbenchView.get(), forResult: null });
    act(() => shown.root.render(<Workbench env={env(result)} />));
    expect(text('result-status')).toMatch(/^Query finished\. 12,345 rows returned in [\d.,]+ milliseconds\.$/);
    expect(text('result-page')).toBe('Page 1 of 247 · rows 1–50 of 12,345');
    expect(firstIds()).toEqual(['0', '1', '2']);

    click(button('Last page'));
    await settled(() => expect(firstIds()).toEqual(['12300', '12301', '12302']));
    expect(text('result-page')).toBe('Page 247 of 247 · rows 12,301–12,345 of 12,345');

    click(shown.host.querySelector('[data-sort-column="id"]'));
    click(shown.host.querySelector('[data-sort-column="id"]'));
    await settled(() => expect(firstIds()).toEqual(['12344', '12343', '12342']));

    const filter = shown.host.querySelector('input[aria-label="Filter rows"]') as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(filter, 'N1234');
      filter.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await settled(() => expect(text('result-page')).toBe('Page 1 of 1 · rows 1–6 of 6'));
    expect(firstIds()).toEqual(['12344', '12343', '12342']);

    // A row past the first thousand comes from the holder.
    click(shown.host.querySelector('.tv-row'));
    await settled(() => expect(JSON.parse(shown.host.querySelector('[data-testid="record-inspector"] pre')!.textContent!)).toEqual({ id: 12344, name: 'n12344' }));
  });

  it('shows the result with its first piece while the rest comes over', async () => {
    let open!: () => void;
    gate = new Promise((resolve) => (open = resolve));
    const result = await runSql('SELECT * FROM big', ':memory:', 0, { hold: true });
    expect(result.rowCount).toBe(ROWS);
    expect(result.rows).toHaveLength(1000);
    expect(calls).not.toContain('held_release');

    workbenchView.set({ ...workbenchView.get(), forResult: null });
    act(() => shown.root.render(<Workbench env={env(result)} />));
    expect(text('result-status')).toMatch(/^Query finished\. 12,345 rows returned in /);
    expect(text('result-page')).toBe('Page 1 of 247 · rows 1–50 of 12,345');
    expect(firstIds()).toEqual(['0', '1', '2']);

    // A page past the first rows waits for the rest, then shows.
    click(button('Last page'));
    await act(async () => {});
    expect(firstIds()).toEqual([]);
    open();
    await vi.waitFor(() => expect(calls.at(-1)).toBe('held_release'));
    await settled(() => expect(firstIds()).toEqual(['12300', '12301', '12302']));
  });

  it('stops taking the rest of a result let go while it comes over, and lets the window drop it', async () => {
    let open!: () => void;
    gate = new Promise((resolve) => (open = resolve));
    const result = await runSql('SELECT * FROM big', ':memory:', 0, { hold: true });
    result.held!.release();
    open();
    await vi.waitFor(() => expect(calls).toContain('held_release'));
    await expect(result.held!.page({ filter: '', sort: null }, 5000, 5050)).rejects.toThrow();
    expect(calls.filter((c) => c.startsWith('held_rows')).length).toBeLessThanOrEqual(2);
  });

  it('says where "Download JSON" saved, and from an encrypted database that the file is not', async () => {
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }));
    const result: QueryResult = { columns: ['id'], rows: [{ id: 1 }, { id: 2 }], rowCount: 2, executionTimeMs: 1, plan: 'p', source: 'native' };
    for (const encrypted of [false, true]) {
      const toasts: string[] = [];
      workbenchView.set({ ...workbenchView.get(), forResult: null });
      act(() => shown.root.render(<Workbench env={{ ...env(result), encrypted, showToast: (t) => toasts.push(t) }} />));
      const download = [...shown.host.querySelectorAll('button')].find((b) => b.textContent === 'Download JSON')!;
      click(download);
      await vi.waitFor(() => expect(toasts).toHaveLength(1));
      expect(toasts[0]).toMatch(/^Saved the result as JSON file quorvel_query_result_\d+\.json \(\d+ bytes\)\. Saved in your download folder /);
      expect(toasts[0].includes('this file is not: its rows are plain text')).toBe(encrypted);
    }
  });

  it('turns a result the window no longer holds into a failure', async () => {
    vi.stubGlobal('__QUORVEL_IPC__', {
      invoke: async (command: string) => {
        if (command === 'run_sql_held') return { held: 8, rows: 3 };
        if (command === 'held_rows') throw new Error('That result is no longer held');
        return 'Connected to QuorvelDB';
      },
    });
    const result = await runSql('SELECT * FROM big', ':memory:', 0, { hold: true });
    expect(result.error).toBe('That result is no longer held');
    expect(result.held).toBeUndefined();
  });
});
