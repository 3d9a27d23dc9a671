import { useEffect } from 'react';
import { openServiceTransactions } from '../backend/keepAlive';
import { askWindowTransaction, leftTransactions, leftTransactionText, openWindowTransaction } from '../backend/openTransaction';
import { useStore } from '../views/db/store';

// A dash, not a colon, after the name: a name may end in one (":memory:").

/** The words shown while this page's transaction is open on the local service. */
export function transactionOpenText(dbs: readonly string[]): string {
  return `Transaction open on ${dbs.join(', ')} — kept while this page is open; COMMIT or ROLLBACK ends it.`;
}

/** The words shown while a transaction begun in the window's workbench is open. */
export function windowTransactionOpenText(db: string): string {
  return `Transaction open on ${db} — COMMIT or ROLLBACK ends it; closing the window rolls it back.`;
}

// The window's engine keeps its transaction across a reload of the page: the page asks once.
let windowAsked = false;

/**
 * Beside the workbench's status: that this page's transaction is open (on the service or in the
 * window), and where; after a reload, that the one the page was left with was rolled back.
 */
export function TransactionNotice() {
  const dbs = useStore(openServiceTransactions);
  const inWindow = useStore(openWindowTransaction);
  const left = useStore(leftTransactions);
  useEffect(() => {
    if (windowAsked) return;
    windowAsked = true;
    void askWindowTransaction();
  }, []);
  const text =
    inWindow !== null ? windowTransactionOpenText(inWindow) : dbs.length > 0 ? transactionOpenText(dbs) : left.length > 0 ? leftTransactionText(left) : null;
  if (text === null) return null;
  return (
    <span className="muted" role="status" data-testid={left.length > 0 && inWindow === null && dbs.length === 0 ? 'transaction-left' : 'transaction-open'}>
      {text}
    </span>
  );
}
