// This page's open transaction, wherever its SQL runs: on the local service (kept alive by
// keepAlive.ts) or in the desktop window's engine. Leaving the page or closing the window ends it
// with nothing kept, so both ask first, as they do for a running import; and a page that was left
// with one open says, after the reload, that it was rolled back.
import { createStore } from '../views/db/store';
import { hasDesktopShell, invokeDesktop } from './desktop';
import { desktopDatabase, desktopDatabaseName } from './desktopDb';
import { closeQuestion as importCloseQuestion } from './importLease';
import { openServiceTransactions } from './keepAlive';

/** The window's database while a transaction begun in the workbench is open on it, else null. */
export const openWindowTransaction = createStore<string | null>(null);

/** What a statement's reply told of the window's transaction on `db`. */
export function noteWindowTransaction(db: string, open: boolean): void {
  const now = open ? db : null;
  if (openWindowTransaction.get() !== now) openWindowTransaction.set(now);
}

/** Asks the window whether a transaction is open (after a refused statement, or a reload of the page). */
export async function askWindowTransaction(): Promise<void> {
  if (!hasDesktopShell()) return;
  try {
    noteWindowTransaction(desktopDatabaseName(), (await invokeDesktop<unknown>('transaction_open')) === true);
  } catch {
    // A window without the command, or none open: nothing is known to be open.
  }
}

// Another database in the window closed the one whose transaction it was.
desktopDatabase.subscribe(() => noteWindowTransaction('', false));

/** The databases where this page's transaction is open, as last told. */
export function openTransactionDbs(): readonly string[] {
  const inWindow = openWindowTransaction.get();
  return inWindow !== null ? [inWindow] : openServiceTransactions.get();
}

/** What closing the page or window would lose by its open transaction, or null when none is open. */
export function transactionCloseQuestion(): string | null {
  const dbs = openTransactionDbs();
  if (dbs.length === 0) return null;
  const leaving = hasDesktopShell() ? 'Closing the window' : 'Leaving this page';
  return `A transaction is open on ${dbs.join(', ')}. ${leaving} rolls it back, and none of its changes are kept. Close anyway?`;
}

/**
 * What opening `target` in the window, or switching the page to `target` on the local service,
 * would lose by the open transaction (the window holds one database: opening another closes the
 * one whose transaction it is; the page runs its SQL on one database, and the one it leaves would
 * keep its transaction out of reach, holding every other client off it). Null when nothing is lost.
 */
export function transactionSwitchQuestion(target: string): string | null {
  if (hasDesktopShell()) {
    const db = openWindowTransaction.get();
    return db === null ? null : `A transaction is open on ${db}. Opening ${target} rolls it back, and none of its changes are kept. Open anyway?`;
  }
  const dbs = openServiceTransactions.get().filter((d) => d !== target);
  if (dbs.length === 0) return null;
  return `A transaction is open on ${dbs.join(', ')}. Switching to ${target} rolls it back, and none of its changes are kept. Switch anyway?`;
}

/** What a "yes" to that question came to on the service: the words to say after, and whether the page may switch. */
export interface SwitchRollback {
  said: string;
  switched: boolean;
}

/**
 * After a "yes": rolls back this page's transactions on the service other than on `target`,
 * through `run` (the page's way of sending one statement to a database). A transaction the
 * service no longer reports open (rolled back now, or already by the service) is said to be
 * rolled back; one whose ROLLBACK got no answer may still be open, and the page stays.
 */
export async function rollBackForSwitch(target: string, run: (sql: string, db: string) => Promise<{ error?: string }>): Promise<SwitchRollback> {
  const rolledBack = (dbs: string[]) => (dbs.length === 0 ? '' : `The transaction open on ${dbs.join(', ')} was rolled back; none of its changes were kept.`);
  const done: string[] = [];
  for (const db of openServiceTransactions.get().filter((d) => d !== target)) {
    const r = await run('ROLLBACK', db);
    if (openServiceTransactions.get().includes(db)) {
      const stays = `The transaction open on ${db} could not be rolled back (${r.error ?? 'no answer'}); it stays open, and the page did not switch to ${target}.`;
      return { said: done.length === 0 ? stays : `${rolledBack(done)} ${stays}`, switched: false };
    }
    done.push(db);
  }
  return { said: rolledBack(done), switched: true };
}

/** The question asked before the page goes: a running import's first, else an open transaction's. */
export function leavingQuestion(): string | null {
  return importCloseQuestion() ?? transactionCloseQuestion();
}

// The window asks the page before it closes (its close button never reaches "beforeunload").
if (typeof window !== 'undefined') (window as { __quorvelCloseQuestion?: () => string | null }).__quorvelCloseQuestion = leavingQuestion;

// A browser asks before the page goes while a transaction is open (the listener is there only
// then, so a page without one leaves as before).
const stay = (e: Event) => {
  e.preventDefault();
  // Older browsers ask only when returnValue is set.
  (e as BeforeUnloadEvent).returnValue = '';
};
let asking = false;
function askOnLeaving(): void {
  const open = openTransactionDbs().length > 0;
  if (open === asking) return;
  asking = open;
  if (open) globalThis.addEventListener?.('beforeunload', stay);
  else globalThis.removeEventListener?.('beforeunload', stay);
}
openWindowTransaction.subscribe(askOnLeaving);
openServiceTransactions.subscribe(askOnLeaving);

// A page that goes with its transaction open on the service has it rolled back (its release);
// the next page in this tab says so, rather than leave COMMIT's "No active transaction" to read
// as if it had been committed.
const LEFT_KEY = 'quorvel_left_transaction';

/** The databases where this tab's transaction was rolled back when the page was last left. */
export const leftTransactions = createStore<readonly string[]>([]);

function takeLeft(): void {
  try {
    const raw = sessionStorage.getItem(LEFT_KEY);
    if (raw === null) return;
    sessionStorage.removeItem(LEFT_KEY);
    const dbs: unknown = JSON.parse(raw);
    if (Array.isArray(dbs)) leftTransactions.set(dbs.filter((d): d is string => typeof d === 'string'));
  } catch {
    // No session storage (a sandboxed frame): nothing to say.
  }
}

if (typeof addEventListener === 'function' && typeof sessionStorage !== 'undefined') {
  takeLeft();
  addEventListener('pagehide', () => {
    const dbs = openServiceTransactions.get();
    try {
      if (dbs.length > 0) sessionStorage.setItem(LEFT_KEY, JSON.stringify(dbs));
    } catch {
      // Storage full or refused: the note is lost, the rollback is not.
    }
  });
  // A page kept by the browser and shown again was left too: its release rolled it back.
  addEventListener('pageshow', (e) => {
    if ((e as PageTransitionEvent).persisted) takeLeft();
  });
}

// A new transaction on a database makes the note of the old one stale.
openServiceTransactions.subscribe(() => {
  const open = openServiceTransactions.get();
  const left = leftTransactions.get();
  if (left.some((d) => open.includes(d))) leftTransactions.set(left.filter((d) => !open.includes(d)));
});

/** The words shown after a reload whose page left a transaction open. */
export function leftTransactionText(dbs: readonly string[]): string {
  return `The transaction open on ${dbs.join(', ')} when this page was last left (a reload or a close) was rolled back; none of its changes were kept.`;
}

/**
 * A statement's failure in the page's words: COMMIT or ROLLBACK with nothing open, just after the
 * page was left with a transaction open on `db`, says what became of that one.
 */
export function withLeftTransaction(error: string, db: string): string {
  const left = leftTransactions.get();
  if (!left.includes(db) || !/No active transaction/i.test(error)) return error;
  // Told once, where it answers the question.
  leftTransactions.set(left.filter((d) => d !== db));
  return `${error}. ${leftTransactionText([db])}`;
}

/** For tests: nothing open, nothing left. */
export function resetOpenTransactionForTests(): void {
  openWindowTransaction.set(null);
  leftTransactions.set([]);
}
