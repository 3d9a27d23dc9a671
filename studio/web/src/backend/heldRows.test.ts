import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Row } from '../types';
import { HeldRows } from './heldRows';
import { JsonArraySplitter, SplitError } from './jsonArraySplitter';
import { ResultHost } from './resultHost';
import { filterRowIndexes, rowsJson, sortRowIndexes } from '../views/db/logic/workbench';
import { MIXED_COLUMNS, MIXED_ROWS } from '../views/db/logic/workbench.fixture';

// The same rows as plain objects (the small-result road) and held column by column: every view
// of the held result must equal the plain one.
const plain: Row[] = [...MIXED_ROWS, { id: 8, name: '__proto__', score: [1, 2] }];
const columns = MIXED_COLUMNS;

function held(): HeldRows {
  const h = new HeldRows(columns);
  h.appendObjects(plain.slice(0, 3));
  h.appendValues(plain.slice(3).map((r) => columns.map((c) => r[c])));
  return h;
}

describe('a held result answers as the plain rows do', () => {
  it.each([
    ['', null],
    ['alpha', null],
    ['zeta', null],
    ['', { column: 'score', direction: 'asc' }],
    ['', { column: 'name', direction: 'desc' }],
    ['a', { column: 'score', direction: 'desc' }],
    ['nothing', { column: 'id', direction: 'asc' }],
  ] as const)('filter %j, sort %j', (filter, sort) => {
    const h = held();
    const filtered = filterRowIndexes(plain, columns, filter);
    const expected = sort ? sortRowIndexes(plain, filtered, sort.column, sort.direction) : filtered;
    const query = { filter, sort };
    expect(h.order(query)).toEqual(expected);
    // Every page, with rows as value arrays in column order.
    for (let start = 0; start < Math.max(1, expected.length); start += 3) {
      const page = h.page(query, start, start + 3);
      expect(page.total).toBe(expected.length);
      expect(page.indexes).toEqual(expected.slice(start, start + 3));
      expect(page.values).toEqual(page.indexes.map((i) => columns.map((c) => plain[i][c])));
    }
    // The download is byte for byte the small road's text.
    expect(h.jsonPieces(query, 2).join('')).toBe(rowsJson(plain, expected));
  });

  it('gives whole rows by number, with any column name as a plain key, and nothing out of range', () => {
    const h = held();
    const row = h.row(7)!;
    expect(Object.getPrototypeOf(row)).toBeNull();
    expect({ ...row }).toEqual({ id: 8, name: '__proto__', score: [1, 2] });
    for (const bad of [-1, 8, 1.5, Number.NaN]) expect(h.row(bad)).toBeUndefined();
    expect(h.page({ filter: '', sort: null }, 6, 100).indexes).toEqual([6, 7]);
    expect(h.page({ filter: '', sort: null }, -5, 2).indexes).toEqual([0, 1]);
  });

  it('sees rows appended after a view was asked for', () => {
    const h = new HeldRows(['v']);
    h.appendObjects([{ v: 2 }, { v: 1 }]);
    expect(h.order({ filter: '', sort: { column: 'v', direction: 'asc' } })).toEqual([1, 0]);
    h.appendObjects([{ v: 0 }]);
    expect(h.order({ filter: '', sort: { column: 'v', direction: 'asc' } })).toEqual([2, 1, 0]);
  });

  it('downloads an empty view as the small road does', () => {
    expect(held().jsonPieces({ filter: 'no such text', sort: null }).join('')).toBe(rowsJson(plain, []));
  });
});

describe('splitting a JSON array as it arrives', () => {
  const text = JSON.stringify([{ a: 'x,]}' }, [1, [2]], 'q\\"', null, { b: { c: '\u00e9' } }]);

  it('finds the same elements whatever the pieces are', () => {
    for (const size of [1, 2, 3, 7, text.length]) {
      const s = new JsonArraySplitter();
      const got: string[] = [];
      for (let i = 0; i < text.length; i += size) got.push(...s.push(text.slice(i, i + size)));
      s.finish();
      expect(got.map((t) => JSON.parse(t)), `pieces of ${size}`).toEqual(JSON.parse(text));
    }
  });

  it.each([['{}'], ['[1,]'], ['[,1]'], ['x']])('refuses %s', (bad) => {
    expect(() => {
      const s = new JsonArraySplitter();
      s.push(bad);
      s.finish();
    }).toThrow(SplitError);
  });

  it('refuses an array that never closes, and keeps what follows one that does', () => {
    const open = new JsonArraySplitter();
    open.push('[1, "]');
    expect(() => open.finish()).toThrow(SplitError);
    const closed = new JsonArraySplitter();
    expect(closed.push(' [ ] }')).toEqual([]);
    expect(closed.rest).toBe(' }');
  });
});

describe('the holder reads each road into the same result', () => {
  afterEach(() => vi.unstubAllGlobals());

  const records = (from: number, to: number) =>
    JSON.stringify(
      Array.from({ length: to - from }, (_, k) => ({ columns: ['id', 'note'], values: [{ Integer: from + k }, from + k === 3 ? 'Null' : { Text: `n${from + k}` }] })),
    );

  it('takes the window pieces and the module text alike, and lets go of released results', async () => {
    const host = new ResultHost();
    const id = host.beginRecords();
    expect(host.addRecords(id, records(0, 2500))).toBe(2500);
    expect(host.addRecords(id, '[]')).toBe(2500);
    expect(host.addRecords(id, records(2500, 4001))).toBe(4001);
    expect(() => host.addRecords(id, '[1] [2]')).toThrow(SplitError);
    const pieces = host.endRecords(id);
    const whole = host.holdRecordsText(records(0, 4001));
    for (const s of [pieces, whole]) {
      expect(s.columns).toEqual(['id', 'note']);
      expect(s.rowCount).toBe(4001);
      expect(s.prefix).toHaveLength(1000);
      expect(s.prefix[3]).toEqual([3, null]);
    }
    const q = { filter: 'n400', sort: { column: 'id', direction: 'desc' as const } };
    expect(await host.page(pieces.id, q, 0, 5)).toEqual(await host.page(whole.id, q, 0, 5));
    expect((await host.page(whole.id, q, 0, 3)).values).toEqual([[4000, 'n4000'], [400, 'n400']]);
    expect(await host.row(whole.id, 4000)).toEqual({ id: 4000, note: 'n4000' });
    host.release(pieces.id);
    await expect(host.page(pieces.id, q, 0, 5)).rejects.toThrow('no longer held');
    expect(host.heldCount()).toBe(1);
    // A module text released while its rows are still being read stops there.
    const gone = host.holdRecordsText(records(0, 9000));
    expect(gone.rowCount).toBe(9000);
    host.release(gone.id);
    await expect(host.row(gone.id, 8999)).rejects.toThrow('no longer held');
    // A record past the first batch that is not JSON fails what needs the whole result.
    const bad = host.holdRecordsText(records(0, 2500).replace(/\]\s*$/, ',{bad}]'));
    expect(bad.rowCount).toBe(2501);
    await expect(host.row(bad.id, 2400)).rejects.toThrow('could not be read');
    host.release(bad.id);
    expect(host.heldCount()).toBe(1);
    // An empty answer has the one column "result".
    expect(host.holdRecordsText('[]')).toMatchObject({ columns: ['result'], rowCount: 0, prefix: [] });
  });

  function streamed(chunks: string[], status = 200): Response {
    const bytes = new TextEncoder().encode(chunks.join(''));
    // Cut the bytes anywhere, inside a character too: the decoder keeps the split ones.
    const cuts = [...new Set([0, 1, 5, 17, 18, 19, bytes.length >> 1, bytes.length].filter((c) => c <= bytes.length))].sort((a, b) => a - b);
    const body = new ReadableStream<Uint8Array>({
      start(ctrl) {
        for (let i = 1; i < cuts.length; i += 1) ctrl.enqueue(bytes.slice(cuts[i - 1], cuts[i]));
        ctrl.close();
      },
    });
    return new Response(body, { status });
  }

  it('streams the service answer into a held result, and hands other answers back parsed', async () => {
    const rows = Array.from({ length: 4500 }, (_, i) => ({ id: i, name: i % 2 ? 'é,"x"' : null }));
    const answers: Response[] = [
      streamed([`{"type":"query","rows":`, JSON.stringify(rows), '}']),
      streamed(['{"type":"execute","affectedRows":3}']),
      streamed(['{"error":"no such table: t"}'], 400),
      streamed(['{"type":"query","rows":[{"a":1},'], 200),
      streamed(['{"type":"query","rows":[]}']),
    ];
    vi.stubGlobal('fetch', vi.fn(async () => answers.shift()!));
    const host = new ResultHost();
    const q = await host.serviceQuery('http://x/api/quorvel/query', '{}', 1000);
    expect(q.kind).toBe('held');
    if (q.kind !== 'held') return;
    expect(q.summary.rowCount).toBe(4500);
    expect(q.summary.columns).toEqual(['id', 'name']);
    expect(await host.row(q.summary.id, 4499)).toEqual(rows[4499]);
    expect(await host.serviceQuery('u', '{}', 1000)).toMatchObject({ kind: 'body', status: 200, body: { type: 'execute', affectedRows: 3 } });
    expect(await host.serviceQuery('u', '{}', 1000)).toMatchObject({ kind: 'body', status: 400, body: { error: 'no such table: t' } });
    // A cut answer is not a result.
    expect(await host.serviceQuery('u', '{}', 1000)).toMatchObject({ kind: 'body', body: undefined });
    expect(await host.serviceQuery('u', '{}', 1000)).toMatchObject({ kind: 'held', summary: { columns: ['result'], rowCount: 0 } });
  });

  // An answer whose rows after the first `split` bytes wait for `gate`; with `fail`, the stream
  // breaks there instead of going on.
  function gated(text: string, split: number, gate: Promise<void>, count: string, fail = false): Response {
    const bytes = new TextEncoder().encode(text);
    const body = new ReadableStream<Uint8Array>({
      async start(ctrl) {
        ctrl.enqueue(bytes.slice(0, split));
        await gate;
        if (fail) return ctrl.error(new TypeError('network error'));
        ctrl.enqueue(bytes.slice(split));
        ctrl.close();
      },
    });
    return new Response(body, { status: 200, headers: { 'X-Row-Count': count } });
  }

  it('hands a counted answer back with its first rows and reads the rest behind it', async () => {
    const rows = Array.from({ length: 4500 }, (_, i) => ({ id: i, name: `n${i}` }));
    const text = `{"type":"query","rows":${JSON.stringify(rows)}}`;
    const split = text.indexOf('{"id":1500,');
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    let openBroken!: () => void;
    const brokenGate = new Promise<void>((resolve) => (openBroken = resolve));
    const answers = [
      gated(text, split, gate, '4500'),
      gated(text, split, brokenGate, '4500', true),
      gated(text, split, new Promise(() => {}), '4500'),
      gated(text, split, Promise.resolve(), 'many'),
    ];
    const signals: AbortSignal[] = [];
    vi.stubGlobal('fetch', vi.fn(async (_u: string, init: RequestInit) => (signals.push(init.signal!), answers.shift()!)));
    const host = new ResultHost();

    const q = await host.serviceQuery('u', '{}', 1000);
    if (q.kind !== 'held') throw new Error(q.kind);
    expect(q.summary).toMatchObject({ columns: ['id', 'name'], rowCount: 4500 });
    expect(q.summary.prefix).toHaveLength(1000);
    let last: unknown = 'waiting';
    const asked = host.row(q.summary.id, 4499).then((r) => (last = r));
    await new Promise((r) => setTimeout(r, 20));
    expect(last).toBe('waiting');
    open();
    await asked;
    expect(last).toEqual(rows[4499]);
    expect((await host.page(q.summary.id, { filter: '', sort: null }, 0, 1)).total).toBe(4500);

    // A stream that breaks after the first rows: the rest is asked for in vain, and says why.
    const broken = await host.serviceQuery('u', '{}', 1000);
    if (broken.kind !== 'held') throw new Error(broken.kind);
    openBroken();
    await expect(host.row(broken.summary.id, 4499)).rejects.toThrow('The rest of the result did not arrive');

    // A result let go while its rest comes stops the transfer.
    const dropped = await host.serviceQuery('u', '{}', 1000);
    if (dropped.kind !== 'held') throw new Error(dropped.kind);
    expect(signals[2].aborted).toBe(false);
    host.release(dropped.summary.id);
    expect(signals[2].aborted).toBe(true);
    await expect(host.row(dropped.summary.id, 0)).rejects.toThrow('no longer held');

    // Without a count, the whole answer is read first.
    const plain = await host.serviceQuery('u', '{}', 1000);
    expect(plain).toMatchObject({ kind: 'held', summary: { rowCount: 4500 } });
  });

  it('says a refused connection and a time-out apart', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    expect(await new ResultHost().serviceQuery('u', '{}', 1000)).toMatchObject({ kind: 'failed', timedOut: false });
    vi.stubGlobal(
      'fetch',
      vi.fn((_u: string, init: RequestInit) => new Promise((_r, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))),
    );
    expect(await new ResultHost().serviceQuery('u', '{}', 10)).toMatchObject({ kind: 'failed', timedOut: true });
  });
});
