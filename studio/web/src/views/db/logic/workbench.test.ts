import { describe, expect, it } from 'vitest';
import type { QueryResult, Row } from '../../../types';
import { filterRowIndexes, pageWindow, rowsJson, runSequence, runWorkbenchSql, selectTableSql, sortRowIndexes, statusLine } from './workbench';
import { MIXED_COLUMNS, MIXED_ROWS } from './workbench.fixture';

const rows: Row[] = MIXED_ROWS;
const columns = MIXED_COLUMNS;
const ids = (indexes: number[]) => indexes.map((i) => rows[i].id);

describe('filter', () => {
  it.each([
    ['', [1, 2, 3, 4, 5, 6, 7]],
    ['ALPHA', [1, 7]],
    ['2.5', [3]],
    ['zeta', [7]], // object cells are searched by their JSON text
    ['null', []], // a null cell has no text
    ['nothing', []],
  ])('%j keeps rows %j', (filter, expected) => {
    expect(ids(filterRowIndexes(rows, columns, filter))).toEqual(expected);
  });
});

describe('sort', () => {
  const all = rows.map((_, i) => i);
  it.each([
    // numbers numerically, then other values by locale text order, nulls last; ties keep order
    ['score', 'asc', [6, 3, 1, 5, 7, 4, 2]], // '{' of the JSON text sorts before 'n'
    ['score', 'desc', [4, 7, 1, 5, 3, 6, 2]],
    ['name', 'asc', [1, 7, 2, 4, 5, 3, 6]],
    ['name', 'desc', [3, 5, 4, 2, 7, 1, 6]],
    ['id', 'desc', [7, 6, 5, 4, 3, 2, 1]],
    ['missing', 'asc', [1, 2, 3, 4, 5, 6, 7]],
  ] as const)('%s %s', (column, direction, expected) => {
    expect(ids(sortRowIndexes(rows, all, column, direction))).toEqual(expected);
  });

  it('sorts only the indexes it is given and leaves them unchanged', () => {
    const filtered = [6, 2, 0];
    expect(ids(sortRowIndexes(rows, filtered, 'score', 'asc'))).toEqual([3, 1, 7]);
    expect(filtered).toEqual([6, 2, 0]);
  });

  it('is a strict weak order over mixed kinds and NaN', () => {
    const mixed: Row[] = [{ v: 'b' }, { v: 3 }, { v: Number.NaN }, { v: true }, { v: 'a' }, { v: -Infinity }, { v: null }, { v: 3 }];
    const order = sortRowIndexes(mixed, mixed.map((_, i) => i), 'v', 'asc');
    expect(order).toEqual([5, 1, 7, 4, 0, 3, 2, 6]);
  });
});

describe('paging', () => {
  it.each([
    [0, 50, 1, { page: 1, pageCount: 1, start: 0, end: 0 }],
    [120, 50, 3, { page: 3, pageCount: 3, start: 100, end: 120 }],
    [120, 50, 9, { page: 3, pageCount: 3, start: 100, end: 120 }],
    [120, 50, 0, { page: 1, pageCount: 3, start: 0, end: 50 }],
    [500, 500, 1, { page: 1, pageCount: 1, start: 0, end: 500 }],
    [501, 500, 2, { page: 2, pageCount: 2, start: 500, end: 501 }],
    [100, 25, 4, { page: 4, pageCount: 4, start: 75, end: 100 }],
  ])('%i rows by %i, page %i', (total, size, page, expected) => {
    expect(pageWindow(total, size, page)).toEqual(expected);
  });
});

describe('running a statement', () => {
  const ok: QueryResult = { columns: ['a'], rows: [{ a: 1 }], executionTimeMs: 1.25, rowCount: 1, plan: 'P', source: 'client' };

  it('trims the text, passes db and table count, and skips blank text', async () => {
    const calls: unknown[] = [];
    const runSql = async (...args: unknown[]) => {
      calls.push(args);
      return ok;
    };
    expect(await runWorkbenchSql(runSql, '  SELECT 1;\n', 'production.quorv', 5)).toBe(ok);
    expect(await runWorkbenchSql(runSql, ' \n\t', 'production.quorv', 5)).toBeNull();
    expect(calls).toEqual([['SELECT 1;', 'production.quorv', 5, { hold: true }]]);
  });

  it('turns a thrown failure into the EXECUTION_ERROR row', async () => {
    const result = await runWorkbenchSql(async () => { throw new Error('no such table: x'); }, 'SELECT * FROM x', 'db', 0);
    expect(result).toMatchObject({ columns: ['error', 'message'], rowCount: 1, source: 'client' });
    expect({ ...result!.rows[0] }).toEqual({ error: 'EXECUTION_ERROR', message: 'no such table: x' });
    const text = await runWorkbenchSql(async () => { throw 'plain text'; }, 'x', 'db', 0);
    expect(text!.rows[0].message).toBe('plain text');
  });

  it('writes the status line', () => {
    expect(statusLine({ rowCount: 3500, executionTimeMs: 12.34 })).toBe('Query finished. 3,500 rows returned in 12.34 milliseconds.');
    expect(statusLine({ rowCount: 1, executionTimeMs: 0.5 })).toBe('Query finished. 1 row returned in 0.5 milliseconds.');
    // Long statements group their milliseconds as every other count on the page.
    expect(statusLine({ rowCount: 743971, executionTimeMs: 16189 })).toBe('Query finished. 743,971 rows returned in 16,189 milliseconds.');
    expect(statusLine({ rowCount: 2, executionTimeMs: 1234567.89 })).toBe('Query finished. 2 rows returned in 1,234,567.89 milliseconds.');
  });

  it.each([
    ['world_economic_indicators', 'SELECT * FROM world_economic_indicators LIMIT 50;'],
    ['x; DROP TABLE y', 'SELECT * FROM "x; DROP TABLE y" LIMIT 50;'],
    ['say "hi"', 'SELECT * FROM "say ""hi""" LIMIT 50;'],
  ])('selects table %s', (name, sql) => {
    expect(selectTableSql(name)).toBe(sql);
  });

  it('shows only the run started last, whichever finishes first', async () => {
    const runs = runSequence();
    const shown: string[] = [];
    let finishSlow!: () => void;
    const slow = new Promise<void>((resolve) => { finishSlow = resolve; });
    const run = async (sql: string, wait: Promise<void>) => {
      const n = runs.start();
      await wait;
      if (runs.isLatest(n)) shown.push(sql);
    };
    const table = run('SELECT * FROM people LIMIT 50;', slow);
    const typed = run('SELECT id FROM people ORDER BY id', Promise.resolve());
    await typed;
    finishSlow();
    await table;
    expect(shown).toEqual(['SELECT id FROM people ORDER BY id']);
  });

  it('downloads the rows in view order', () => {
    expect(JSON.parse(rowsJson(rows, [2, 0]))).toEqual([rows[2], rows[0]]);
  });
});
