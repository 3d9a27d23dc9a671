// The page's side of the result holder: one worker for the page's life, asked by message. Where no
// worker starts (a test environment, a browser that refuses it), the same operations run on the
// page itself, so every road still works, only without the worker's shelter.
import type { HeldResult, QueryResult, Row } from '../types';
import { rowOf, type ViewPage, type ViewQuery } from './heldRows';
import { ResultHost, type HeldSummary } from './resultHost';
import { bareRow } from '../data/storage';
import { hostMethods, type HostMethodName, type HostMethods } from './resultMethods';

type Reply = { id: number; ok: true; value: unknown } | { id: number; ok: false; error: string };
type Awaited<T> = T extends Promise<infer U> ? U : T;
export type HostCall = <M extends HostMethodName>(method: M, ...args: Parameters<HostMethods[M]>) => Promise<Awaited<ReturnType<HostMethods[M]>>>;

let inPage: HostMethods | null = null;
function pageMethods(): HostMethods {
  if (!inPage) inPage = hostMethods(new ResultHost());
  return inPage;
}

function runInPage(method: HostMethodName, args: readonly unknown[]): Promise<unknown> {
  return Promise.resolve().then(() => (pageMethods()[method] as (...a: unknown[]) => unknown)(...args));
}
const callInPage: HostCall = (method, ...args) => runInPage(method, args) as never;

interface Channel {
  worker: Worker;
  pending: Map<number, { method: HostMethodName; args: unknown[]; resolve: (v: unknown) => void; reject: (e: Error) => void }>;
  answered: boolean;
  broken: boolean;
}

let channel: Channel | null = null;
let nextCall = 1;
let useWorker = typeof Worker !== 'undefined' && typeof document !== 'undefined';

function openChannel(): Channel | null {
  if (channel) return channel.broken ? null : channel;
  if (!useWorker) return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./resultWorker.ts', import.meta.url), { type: 'module' });
  } catch (err) {
    console.warn('[QuorvelResults] the result worker could not start; results are held on the page:', err);
    useWorker = false;
    return null;
  }
  const ch: Channel = { worker, pending: new Map(), answered: false, broken: false };
  worker.onmessage = (event: MessageEvent<Reply>) => {
    const reply = event.data;
    const call = ch.pending.get(reply.id);
    if (!call) return;
    ch.pending.delete(reply.id);
    ch.answered = true;
    if (reply.ok) call.resolve(reply.value);
    else call.reject(new Error(reply.error));
  };
  worker.onerror = (event) => {
    // A worker that never answered could not load: its calls run on the page instead. One that
    // answered before and then failed has lost what it held: its calls fail.
    event.preventDefault?.();
    const calls = [...ch.pending.values()];
    ch.pending.clear();
    if (!ch.answered) {
      console.warn('[QuorvelResults] the result worker failed to load; results are held on the page');
      ch.broken = true;
      useWorker = false;
      worker.terminate();
      for (const c of calls) runInPage(c.method, c.args).then(c.resolve, c.reject);
      return;
    }
    for (const c of calls) c.reject(new Error('The result worker stopped'));
  };
  channel = ch;
  return ch;
}

/** Calls one operation of the holder: in the worker when it runs, else on the page. */
export const callHost: HostCall = (method, ...args) => {
  const ch = openChannel();
  if (!ch) return callInPage(method, ...args);
  return new Promise((resolve, reject) => {
    const id = nextCall++;
    ch.pending.set(id, { method, args, resolve: resolve as (v: unknown) => void, reject });
    ch.worker.postMessage({ id, method, args });
  });
};

/** Whether results are held in a worker (false: on the page itself). */
export function holderInWorker(): boolean {
  return openChannel() !== null;
}

/** Tests run the holder on the page. */
export function useHolderOnPageForTests(): void {
  useWorker = false;
  channel = null;
  inPage = null;
}

function bare(row: Row | null): Row | undefined {
  return row ? bareRow(row) : undefined;
}

// Results the page has not let go of, oldest first. A run that a later one overtook is never
// shown, so nothing would release its rows: past this many, the oldest go.
const KEPT_RESULTS = 3;
const live: HeldResult[] = [];

/**
 * The page's handle on a result the holder keeps. With `arriving`, the rest of its rows are still
 * coming into the holder: what needs the whole result waits until they are in.
 */
export function heldResult(summary: HeldSummary, arriving: Promise<unknown> = Promise.resolve()): HeldResult {
  let released = false;
  const handle: HeldResult = {
    id: summary.id,
    columns: summary.columns,
    rowCount: summary.rowCount,
    page: async (query: ViewQuery, start: number, end: number): Promise<{ total: number; indexes: number[]; rows: Row[] }> => {
      await arriving;
      const p: ViewPage = await callHost('page', summary.id, query, start, end);
      return { total: p.total, indexes: p.indexes, rows: p.values.map((v) => rowOf(summary.columns, v)) };
    },
    row: async (index: number) => {
      await arriving;
      return bare(await callHost('row', summary.id, index));
    },
    download: async (query: ViewQuery) => {
      await arriving;
      return callHost('download', summary.id, query);
    },
    release: () => {
      if (released) return;
      released = true;
      const at = live.indexOf(handle);
      if (at >= 0) live.splice(at, 1);
      void callHost('release', summary.id).catch(() => {});
    },
  };
  live.push(handle);
  while (live.length > KEPT_RESULTS) live[0].release();
  return handle;
}

/**
 * A held query's QueryResult: the first rows with the page, the rest with the holder (still
 * arriving there until `arriving` settles, when given).
 */
export function heldQueryResult(summary: HeldSummary, base: Omit<QueryResult, 'columns' | 'rows' | 'rowCount'>, arriving?: Promise<unknown>): QueryResult {
  const rows = summary.prefix.map((v) => rowOf(summary.columns, v));
  // Every row came with the summary: a plain result, worked on where it is shown.
  if (summary.rowCount <= rows.length && !arriving) {
    void callHost('release', summary.id).catch(() => {});
    return { ...base, columns: summary.columns, rows, rowCount: rows.length };
  }
  return { ...base, columns: summary.columns, rows, rowCount: summary.rowCount, held: heldResult(summary, arriving) };
}
