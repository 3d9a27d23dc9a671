// The holder of large results, off the page's main thread (resultWorker.ts runs it; where no worker
// can start, the page runs it itself). It reads a result from where it comes (the local service's
// answer as it streams in, the window's pieces, the engine module's JSON text) a bounded batch at
// a time, keeps it column by column, and answers the pages, filters, sorts, rows and downloads
// the workbench asks for.
import type { Row, RowValue } from '../types';
import { HeldRows, columnsOfFirst, type ViewPage, type ViewQuery } from './heldRows';
import { JsonArraySplitter, SplitError, parseElements } from './jsonArraySplitter';
import { recordToRow } from './engineRows';
import { transactionOfAnswer, type TransactionState } from './transactionState';

/** Rows of a held result that travel with its summary: the first page and the converter's sample. */
export const HELD_PREFIX_ROWS = 1000;
/** Rows parsed in one go: small enough that a batch never holds the thread for long. */
const BATCH_ROWS = 2000;

export interface HeldSummary {
  id: number;
  columns: string[];
  rowCount: number;
  /** The first rows (up to HELD_PREFIX_ROWS), as value arrays in column order. */
  prefix: RowValue[][];
}

/** What the local service answered to one statement. */
export type ServiceOutcome =
  | { kind: 'held'; status: number; summary: HeldSummary; ms: number; transaction?: TransactionState | null }
  | { kind: 'body'; status: number; body: unknown; ms: number; retryAfter?: string | null; transaction?: TransactionState | null }
  | { kind: 'failed'; timedOut: boolean; message: string; ms: number; waitedOnAnswers?: boolean };

/** How long in all a statement waits while the service says other clients' answers hold it back. */
export const ANSWERS_PATIENCE_MS = 120_000;

// Whether the service says answers its clients have not taken hold statements back (the page's
// own copy of this lives with the store-bound fetch helpers, which this worker does not load).
async function busyWithAnswers(queryUrl: string): Promise<boolean> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 2000);
  try {
    const res = await fetch(queryUrl.replace(/\/api\/quorvel\/query(\?.*)?$/, '/api/quorvel/answers'), { signal: ctrl.signal });
    const body: unknown = await res.json();
    return res.ok && (body as { busy?: unknown } | null)?.busy === true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The service writes a query's answer with this head; its rows then stream as one JSON array.
const QUERY_HEAD = '{"type":"query","rows":';
// The header of a query's answer that gives its number of rows ahead of them.
const ROW_COUNT_HEADER = 'X-Row-Count';

/** Turns the rows of one source into a HeldRows, a batch at a time. */
class RowsReader {
  private splitter = new JsonArraySplitter();
  private pending: string[] = [];
  held: HeldRows | null = null;

  constructor(private readonly toObject: (element: unknown) => unknown) {}

  push(text: string): void {
    this.addElements(this.splitter.push(text));
  }

  /** Element texts read elsewhere (a piece that is an array of its own). */
  addElements(elements: readonly string[]): void {
    for (const element of elements) {
      this.pending.push(element);
      if (this.pending.length >= BATCH_ROWS) this.flush();
    }
  }

  /** Ends a result fed only through addElements. */
  finishElements(): HeldRows {
    this.flush();
    if (!this.held) this.held = new HeldRows(['result']);
    return this.held;
  }

  /** The rows read so far, every complete batch parsed (null before any row). */
  settled(): HeldRows | null {
    this.flush();
    return this.held;
  }

  get received(): number {
    return (this.held?.rowCount ?? 0) + this.pending.length;
  }

  /** Ends the array: the rest after it is answered for the caller to check. */
  finish(): string {
    this.splitter.finish();
    this.flush();
    if (!this.held) this.held = new HeldRows(['result']);
    return this.splitter.rest;
  }

  private flush(): void {
    if (this.pending.length === 0) return;
    const objects = parseElements(this.pending).map(this.toObject);
    this.pending = [];
    if (!this.held) this.held = new HeldRows(columnsOfFirst(objects[0]));
    this.held.appendObjects(objects);
  }
}

function elapsedSince(t0: number): number {
  return Math.round((performance.now() - t0) * 100) / 100;
}

function isBlank(text: string): boolean {
  return /^\s*$/.test(text);
}

// Numbers of held results, never used twice in one realm: a handle that outlived its holder (tests
// start a fresh one each) cannot reach another result of the same number.
let nextHeldId = 1;

// Lets messages already waiting go first (a plain timer would wait at least 4 ms once nested).
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export class ResultHost {
  private readonly held = new Map<number, HeldRows>();
  private readonly filling = new Map<number, RowsReader>();
  /** Held results whose rows past the first batch are still being read, and how to stop that. */
  private readonly arriving = new Map<number, Promise<void>>();
  private readonly stops = new Map<number, () => void>();
  /** Held results whose rest could not be read, with the reason. */
  private readonly broken = new Map<number, string>();

  private keep(rows: HeldRows, id = nextHeldId++): HeldSummary {
    this.held.set(id, rows);
    const prefix = rows.page({ filter: '', sort: null }, 0, HELD_PREFIX_ROWS).values;
    return { id, columns: rows.columns, rowCount: rows.rowCount, prefix };
  }

  /**
   * Holds the rows of query_json's text (records of columns and values). The text is split into
   * its records at once, which counts them; the first batch is read before the summary goes
   * back and the rest right after, while the page already shows the first rows (what needs the
   * whole result waits for it).
   */
  holdRecordsText(json: string): HeldSummary {
    const splitter = new JsonArraySplitter();
    const elements = splitter.push(json);
    splitter.finish();
    if (!isBlank(splitter.rest)) throw new SplitError('The answer has text after its rows');
    const reader = new RowsReader(recordToRow);
    // Parsed in batches: never one JSON.parse of the whole answer.
    reader.addElements(elements.slice(0, BATCH_ROWS));
    const rows = reader.finishElements();
    if (elements.length <= BATCH_ROWS) return this.keep(rows);
    const summary = { ...this.keep(rows), rowCount: elements.length };
    const id = summary.id;
    const done = (async () => {
      try {
        await nextTurn();
        for (let at = BATCH_ROWS; at < elements.length && this.held.get(id) === rows; at += BATCH_ROWS)
          reader.addElements(elements.slice(at, at + BATCH_ROWS));
        reader.finishElements();
      } catch (err) {
        if (this.held.has(id)) this.broken.set(id, `The rest of the result could not be read: ${err instanceof Error ? err.message : String(err)}`);
      } finally {
        this.arriving.delete(id);
      }
    })();
    this.arriving.set(id, done);
    return summary;
  }

  /** Starts a result that arrives in pieces of query_json records (the window's). */
  beginRecords(): number {
    const id = nextHeldId++;
    this.filling.set(id, new RowsReader(recordToRow));
    return id;
  }

  /** One piece: a JSON array of records. */
  addRecords(id: number, piece: string): number {
    const reader = this.filling.get(id);
    if (!reader) throw new Error('No result of that number is being received');
    const one = new JsonArraySplitter();
    const elements = one.push(piece);
    one.finish();
    if (!isBlank(one.rest)) throw new SplitError('The piece has text after its rows');
    reader.addElements(elements);
    return reader.received;
  }

  /** The columns and first rows of a result still being received, `rowCount` the rows so far. */
  recordsSoFar(id: number): HeldSummary {
    const reader = this.filling.get(id);
    if (!reader) throw new Error('No result of that number is being received');
    const rows = reader.settled();
    if (!rows) return { id, columns: [], rowCount: 0, prefix: [] };
    return { id, columns: rows.columns, rowCount: rows.rowCount, prefix: rows.page({ filter: '', sort: null }, 0, HELD_PREFIX_ROWS).values };
  }

  endRecords(id: number): HeldSummary {
    const reader = this.filling.get(id);
    if (!reader) throw new Error('No result of that number is being received');
    this.filling.delete(id);
    return this.keep(reader.finishElements(), id);
  }

  /**
   * Posts one statement to the local service and reads its answer as it streams in: a query's
   * rows go into a held result, any other answer comes back parsed. A query whose answer gives its
   * row count ahead comes back once its first rows are read, the rest read behind it.
   * `timeoutMs` bounds the wait for the answer's head, not the transfer of its rows.
   */
  async serviceQuery(url: string, body: string, timeoutMs: number): Promise<ServiceOutcome> {
    let transaction: TransactionState | null = null;
    const out = await this.serviceAnswer(url, body, timeoutMs, (res) => {
      transaction = transactionOfAnswer(res.status, res.headers);
    });
    return out.kind === 'failed' ? out : { ...out, transaction };
  }

  // serviceQuery's reading of the answer; `answered` sees the answer's head.
  private async serviceAnswer(
    url: string,
    body: string,
    timeoutMs: number,
    answered: (res: Response) => void,
  ): Promise<ServiceOutcome> {
    const t0 = performance.now();
    const ctrl = new AbortController();
    // Past the time-out the statement waits on while the service says others' answers hold it.
    let settled = false;
    let waited = 0;
    let waitedOnAnswers = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = () => {
      if (waited + timeoutMs > ANSWERS_PATIENCE_MS) return ctrl.abort();
      waited += timeoutMs;
      void busyWithAnswers(url).then((busy) => {
        if (settled || ctrl.signal.aborted) return;
        if (!busy) return ctrl.abort();
        waitedOnAnswers = true;
        timer = setTimeout(timedOut, timeoutMs);
      });
    };
    timer = setTimeout(timedOut, timeoutMs);
    let res: Response;
    try {
      // The client travels in the body's `client` member, not a header: a header past Content-Type
      // makes the browser ask the service first (a CORS preflight), and a service that does not
      // allow that header would fail every workbench statement. While a transaction is open the
      // page's keep-alives keep it alive however long a body takes.
      res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, signal: ctrl.signal });
    } catch (err) {
      return { kind: 'failed', timedOut: ctrl.signal.aborted, message: err instanceof Error ? err.message : String(err), ms: elapsedSince(t0), waitedOnAnswers };
    } finally {
      settled = true;
      clearTimeout(timer);
    }
    answered(res);
    const decoder = new TextDecoder();
    const reader = res.body?.getReader();
    let head = '';
    let rows: RowsReader | null = null;
    const whole: string[] = [];
    const feed = (text: string) => {
      if (rows) return rows.push(text);
      head += text;
      const start = head.trimStart();
      if (start.length < QUERY_HEAD.length && QUERY_HEAD.startsWith(start)) return;
      if (start.startsWith(QUERY_HEAD)) {
        rows = new RowsReader((o) => o);
        rows.push(start.slice(QUERY_HEAD.length));
      } else {
        whole.push(head);
      }
      head = '';
    };
    const countText = res.headers.get(ROW_COUNT_HEADER);
    const count = countText !== null && /^\d{1,15}$/.test(countText) ? Number(countText) : null;
    // Reads until the stream ends or `enough` says so; true once it has ended.
    const pump = async (enough: () => boolean): Promise<boolean> => {
      if (reader) {
        while (!enough()) {
          const { done, value } = await reader.read();
          if (done) break;
          const text = decoder.decode(value, { stream: true });
          if (rows || whole.length === 0) feed(text);
          else whole.push(text);
        }
        if (enough()) return false;
      }
      feed(decoder.decode());
      return true;
    };
    // The end of a query's rows: the answer's closing brace and nothing else.
    const finishRows = (got: RowsReader): HeldRows => {
      const rest = got.finish();
      if (!/^\s*\}\s*$/.test(rest)) throw new SplitError('The answer has text after its rows');
      return got.held!;
    };
    const early = () => count !== null && count > HELD_PREFIX_ROWS && rows !== null && (rows as RowsReader).received >= HELD_PREFIX_ROWS;
    let ended: boolean;
    try {
      ended = await pump(early);
    } catch (err) {
      return { kind: 'failed', timedOut: false, message: err instanceof Error ? err.message : String(err), ms: elapsedSince(t0) };
    }
    const got = rows as RowsReader | null;
    if (got && !ended && res.ok) {
      const first = got.settled()!;
      const summary = { ...this.keep(first), rowCount: count! };
      const id = summary.id;
      this.stops.set(id, () => {
        ctrl.abort();
        void reader?.cancel().catch(() => {});
      });
      const done = (async () => {
        try {
          await pump(() => false);
          finishRows(got);
        } catch (err) {
          if (this.held.has(id)) this.broken.set(id, `The rest of the result did not arrive: ${err instanceof Error ? err.message : String(err)}`);
        } finally {
          this.stops.delete(id);
          this.arriving.delete(id);
        }
      })();
      this.arriving.set(id, done);
      return { kind: 'held', status: res.status, summary, ms: elapsedSince(t0) };
    }
    if (got && !ended) {
      // Not a success: read to the end, then as below.
      try {
        await pump(() => false);
      } catch (err) {
        return { kind: 'failed', timedOut: false, message: err instanceof Error ? err.message : String(err), ms: elapsedSince(t0) };
      }
    }
    if (got) {
      try {
        return { kind: 'held', status: res.status, summary: this.keep(finishRows(got)), ms: elapsedSince(t0) };
      } catch {
        // As an answer that is not JSON: no rows, and the status says what the service meant.
        return { kind: 'body', status: res.status, body: undefined, ms: elapsedSince(t0) };
      }
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(whole.join('') + head);
    } catch {
      parsed = undefined;
    }
    // A busy service says when to come back; the page decides whether to.
    return { kind: 'body', status: res.status, body: parsed, ms: elapsedSince(t0), retryAfter: res.headers.get('Retry-After') };
  }

  async page(id: number, query: ViewQuery, start: number, end: number): Promise<ViewPage> {
    return (await this.whole(id)).page(query, start, end);
  }

  async row(id: number, index: number): Promise<Row | null> {
    return (await this.whole(id)).row(index) ?? null;
  }

  /** The download of the view: the JSON text as a Blob built from pieces. */
  async download(id: number, query: ViewQuery): Promise<Blob> {
    return new Blob((await this.whole(id)).jsonPieces(query), { type: 'application/json;charset=utf-8' });
  }

  release(id: number): void {
    this.held.delete(id);
    this.filling.delete(id);
    this.broken.delete(id);
    this.stops.get(id)?.();
  }

  heldCount(): number {
    return this.held.size + this.filling.size;
  }

  /** A held result once all its rows are in. */
  private async whole(id: number): Promise<HeldRows> {
    if (this.held.has(id)) await this.arriving.get(id);
    const failure = this.broken.get(id);
    if (failure !== undefined) throw new Error(failure);
    const rows = this.held.get(id);
    if (!rows) throw new Error('That result is no longer held');
    return rows;
  }
}
