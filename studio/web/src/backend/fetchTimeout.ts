import { createStore } from '../views/db/store';

function abortError(): Error {
  return new DOMException('The request was aborted', 'AbortError');
}

/** fetch that aborts after `ms` milliseconds, or when the caller's own signal aborts. */
export async function fetchWithTimeout(url: string, init: RequestInit = {}, ms: number): Promise<Response> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), ms);
  const outer = init.signal;
  const follow = () => ctrl.abort();
  if (outer?.aborted) ctrl.abort();
  else outer?.addEventListener('abort', follow);
  try {
    return await fetch(url, { ...init, signal: ctrl.signal });
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener('abort', follow);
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
}

/** The service calls waiting to come back, oldest first: what the screens show meanwhile. */
export const serviceWaits = createStore<BusyWait[]>([]);
let nextWait = 1;

/** The text shown while a call waits: whole seconds left, at least 1. */
export function busyWaitText(msLeft: number): string {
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

/**
 * A request to the local training service: fetchWithTimeout (`ms` bounds each try), come back
 * after a 503 as retryWhileBusy says. The body must be one fetch can send again (text, a Blob or
 * a File, FormData, bytes), never a stream.
 */
export function serviceFetch(url: string, init: RequestInit = {}, ms: number): Promise<Response> {
  return retryWhileBusy(
    () => fetchWithTimeout(url, init, ms),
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
