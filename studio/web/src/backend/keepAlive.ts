// A page whose transaction is open on the local service is alive: it says so at a fraction of the
// idle limit the service announced, so the person thinking between BEGIN and COMMIT keeps the
// transaction. A page that freezes or crashes sends nothing, and the service's limit ends it.
import { createStore } from '../views/db/store';
import { serviceClientName, SERVICE_CLIENT_HEADER } from './fetchTimeout';
import type { TransactionState } from './transactionState';

/** The databases where this page's transaction is open on the service, as last told. */
export const openServiceTransactions = createStore<string[]>([]);

/** Keep-alives go at this share of the idle limit: two may be lost before the limit is near. */
export const KEEPALIVE_SHARE = 3;
/** The idle limit assumed until the service announces one (its default). */
const DEFAULT_IDLE_SECONDS = 30;

let idleSeconds = DEFAULT_IDLE_SECONDS;
let timer: ReturnType<typeof setTimeout> | undefined;
let endpoint = '';

function setOpen(dbs: string[]): void {
  const sorted = [...new Set(dbs)].sort();
  const now = openServiceTransactions.get();
  if (sorted.length !== now.length || sorted.some((d, i) => d !== now[i])) openServiceTransactions.set(sorted);
  if (sorted.length === 0) {
    clearTimeout(timer);
    timer = undefined;
  } else if (timer === undefined) {
    timer = setTimeout(() => void beat(), keepAliveIntervalMs(idleSeconds));
  }
}

/** How often a page with an open transaction says it is there. */
export function keepAliveIntervalMs(limitSeconds: number): number {
  return Math.max(250, Math.floor((limitSeconds * 1000) / KEEPALIVE_SHARE));
}

async function beat(): Promise<void> {
  timer = undefined;
  if (openServiceTransactions.get().length === 0) return;
  try {
    const res = await fetch(`${endpoint}/api/quorvel/keepalive`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [SERVICE_CLIENT_HEADER]: serviceClientName() },
      body: JSON.stringify({ client: serviceClientName() }),
    });
    const body = (await res.json().catch(() => null)) as { open?: unknown; idleSeconds?: unknown } | null;
    if (res.ok && body && Array.isArray(body.open)) {
      if (typeof body.idleSeconds === 'number' && body.idleSeconds > 0) idleSeconds = body.idleSeconds;
      // The service's word: a transaction it rolled back (or another statement ended) is no longer open.
      setOpen(body.open.filter((d): d is string => typeof d === 'string'));
      return;
    }
  } catch {
    // The service may be busy or restarting: the next beat tries again.
  }
  if (openServiceTransactions.get().length > 0 && timer === undefined)
    timer = setTimeout(() => void beat(), keepAliveIntervalMs(idleSeconds));
}

/** What a statement's answer told of this page's transaction on `db` (null: nothing). */
export function noteServiceTransaction(serviceEndpoint: string, db: string, state: TransactionState | null | undefined): void {
  if (!state) return;
  endpoint = serviceEndpoint;
  if (state.idleSeconds !== null && state.idleSeconds > 0) idleSeconds = state.idleSeconds;
  const others = openServiceTransactions.get().filter((d) => d !== db);
  setOpen(state.open ? [...others, db] : others);
}

/** For tests: forget every open transaction and stop the beat. */
export function resetKeepAlive(): void {
  idleSeconds = DEFAULT_IDLE_SECONDS;
  endpoint = '';
  setOpen([]);
}
