import { createStore } from '../views/db/store';
import { TRANSACTION_CLIENT_HEADER } from './transactionState';

function abortError(): Error {
  return new DOMException('The request was aborted', 'AbortError');
}

/**
 * Waiting on past the time-out: `busy` is asked each time it runs out, and while it says yes the
 * request waits another round (`onWait` called each time), up to `maxMs` in all.
 */
export interface Patience {
  busy: () => Promise<boolean>;
  maxMs: number;
  onWait?: (nextCheckMs: number) => void;
}

/** fetch that aborts after `ms` milliseconds (more, while `patience` says to wait), or when the caller's own signal aborts. */
export async function fetchWithTimeout(url: string, init: RequestInit = {}, ms: number, patience?: Patience): Promise<Response> {
  const ctrl = new AbortController();
  let settled = false;
  let waited = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = () => {
    if (!patience || waited + ms > patience.maxMs) return ctrl.abort();
    waited += ms;
    void patience.busy().then((busy) => {
      if (settled || ctrl.signal.aborted) return;
      if (!busy) return ctrl.abort();
      patience.onWait?.(ms);
      timer = setTimeout(timedOut, ms);
    });
  };
  timer = setTimeout(timedOut, ms);
  const outer = init.signal;
  const follow = () => ctrl.abort();
  if (outer?.aborted) ctrl.abort();
  else outer?.addEventListener('abort', follow);
  try {
    return await fetch(url, { ...init, signal: ctrl.signal });
  } finally {
    settled = true;
    clearTimeout(timer);
    outer?.removeEventListener('abort', follow);
  }
}

/**
 * A statement's answer may wait behind answers other clients have not taken (the service parks
 * long answers, and holds reads back, while those are held): the page waits this long in all
 * before it gives up, as long as the service says that is why.
 */
export const ANSWERS_PATIENCE_MS = 120_000;

/** Whether the service says answers its clients have not taken hold statements back. */
export async function serviceBusyWithAnswers(queryUrl: string): Promise<boolean> {
  const url = queryUrl.replace(/\/api\/quorvel\/query(\?.*)?$/, '/api/quorvel/answers');
  try {
    const res = await fetchWithTimeout(url, {}, 2000);
    const body: unknown = await res.json();
    return res.ok && (body as { busy?: unknown } | null)?.busy === true;
  } catch {
    return false;
  }
}

// The local service answers 503 when it has no room for a request right now (its bodies, its
// answers or its queue are full) and says with Retry-After when to come back. A page that gave up
// at once would fail the user's upload or statement for a moment's crowding, so each service call
// comes back a few times, after the wait asked (bounded), before its failure shows.
export const BUSY_RETRIES = 4;
export const BUSY_DEFAULT_WAIT_MS = 2000;
export const BUSY_MIN_WAIT_MS = 1000;
export const BUSY_MAX_WAIT_MS = 10_000;

/** How long to wait before coming back, from a Retry-After value (seconds, or an HTTP date). */
export function retryWaitMs(retryAfter: string | null | undefined, now = Date.now()): number {
  const text = (retryAfter ?? '').trim();
  let ms: number;
  if (/^\d{1,9}$/.test(text)) ms = Number(text) * 1000;
  else if (/[a-z]/i.test(text) && Number.isFinite(Date.parse(text))) ms = Date.parse(text) - now;
  else ms = BUSY_DEFAULT_WAIT_MS;
  return Math.min(BUSY_MAX_WAIT_MS, Math.max(BUSY_MIN_WAIT_MS, ms));
}

/** One wait for a busy service: when the next try goes out (`Date.now()` time). */
export interface BusyWait {
  id: number;
  until: number;
  /** Waiting for an answer held back behind other clients' answers, not to come back. */
  answers?: boolean;
}

/** The service calls waiting to come back, oldest first: what the screens show meanwhile. */
export const serviceWaits = createStore<BusyWait[]>([]);
let nextWait = 1;

/** Shown while a statement waits behind answers other clients of the service have not taken. */
export const ANSWERS_WAIT_TEXT = "The service is busy with other clients' answers; still waiting for this one…";

/** The text shown while a call waits: whole seconds left, at least 1. */
export function busyWaitText(msLeft: number): string {
  const waits = serviceWaits.get();
  if (waits.length > 0 && waits.every((w) => w.answers)) return ANSWERS_WAIT_TEXT;
  return `The service is busy; retrying in ${Math.max(1, Math.ceil(msLeft / 1000))} s…`;
}

function sleep(ms: number, signal: AbortSignal | null | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/**
 * Runs `attempt` until its outcome is not "busy", at most BUSY_RETRIES more times, waiting between
 * tries as the service asked. `busyOf` reads an outcome: undefined when it is not a busy answer,
 * else its Retry-After value (null when absent). The last outcome is returned as it is, so a call
 * that stays refused fails the way it always did. An abort of `signal` ends the waiting at once.
 */
export async function retryWhileBusy<T>(
  attempt: () => Promise<T>,
  busyOf: (outcome: T) => string | null | undefined,
  signal?: AbortSignal | null,
  discard?: (outcome: T) => void,
): Promise<T> {
  for (let tried = 0; ; tried++) {
    const outcome = await attempt();
    const busy = busyOf(outcome);
    if (busy === undefined || tried >= BUSY_RETRIES) return outcome;
    discard?.(outcome);
    const ms = retryWaitMs(busy);
    const wait: BusyWait = { id: nextWait++, until: Date.now() + ms };
    serviceWaits.set([...serviceWaits.get(), wait]);
    try {
      await sleep(ms, signal);
    } finally {
      serviceWaits.set(serviceWaits.get().filter((w) => w !== wait));
    }
  }
}

/** One statement's place among the waits shown while other clients' answers hold it back. */
function answersWaitShown(): { show: (nextCheckMs: number) => void; hide: () => void } {
  let shown: BusyWait | null = null;
  const hide = () => {
    if (shown) serviceWaits.set(serviceWaits.get().filter((w) => w !== shown));
    shown = null;
  };
  const show = (nextCheckMs: number) => {
    hide();
    shown = { id: nextWait++, until: Date.now() + nextCheckMs, answers: true };
    serviceWaits.set([...serviceWaits.get(), shown]);
  };
  return { show, hide };
}

/**
 * For a statement another context waits for (the workbench's, in the result worker): once it has
 * run `everyMs`, the service is asked every `everyMs` whether others' answers hold it back, and the
 * page shows so while they do, until `pending` settles.
 */
export function showWhileAnswersHold<T>(queryUrl: string, pending: Promise<T>, everyMs: number): Promise<T> {
  const wait = answersWaitShown();
  let done = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const check = async () => {
    const busy = await serviceBusyWithAnswers(queryUrl);
    if (done) return;
    if (busy) wait.show(everyMs);
    else wait.hide();
    timer = setTimeout(check, everyMs);
  };
  timer = setTimeout(check, everyMs);
  return pending.finally(() => {
    done = true;
    clearTimeout(timer);
    wait.hide();
  });
}

/**
 * The header that names this page as a client of the service's SQL endpoints. A transaction the
 * page begins there is the page's own: the service runs nobody else's statements inside it, and
 * this page's only inside it. One name per page load, so a reloaded page is a new client and
 * never finds itself inside the transaction its previous load left.
 */
export const SERVICE_CLIENT_HEADER = TRANSACTION_CLIENT_HEADER;
let pageClient = '';

export function serviceClientName(): string {
  if (pageClient === '') {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    pageClient = 'page-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  return pageClient;
}

function withClientHeader(init: RequestInit): RequestInit {
  const headers = new Headers(init.headers);
  headers.set(SERVICE_CLIENT_HEADER, serviceClientName());
  return { ...init, headers };
}

/**
 * A request to the local training service: fetchWithTimeout (`ms` bounds each try), come back
 * after a 503 as retryWhileBusy says. The body must be one fetch can send again (text, a Blob or
 * a File, FormData, bytes), never a stream.
 */
export function serviceFetch(url: string, init: RequestInit = {}, ms: number): Promise<Response> {
  const sent = /\/api\/quorvel\//.test(url) ? withClientHeader(init) : init;
  // A statement whose answer waits behind other clients' answers: shown, and waited for.
  const wait = answersWaitShown();
  const patience: Patience | undefined = /\/api\/quorvel\/query/.test(url)
    ? { busy: () => serviceBusyWithAnswers(url), maxMs: ANSWERS_PATIENCE_MS, onWait: wait.show }
    : undefined;
  return retryWhileBusy(
    () => fetchWithTimeout(url, sent, ms, patience).finally(wait.hide),
    (res) => (res.status === 503 ? res.headers.get('Retry-After') : undefined),
    init.signal,
    (res) => void res.body?.cancel().catch(() => {}),
  ).then((res) => {
    const notice = res.headers.get(DATABASE_NOTICE_HEADER);
    if (notice) serviceDatabaseNotice.set(notice);
    return res;
  });
}

/** What the service said of a database it opened for the page: a log it set aside, and where. */
export const DATABASE_NOTICE_HEADER = 'X-Database-Notice';
export const serviceDatabaseNotice = createStore<string>('');
