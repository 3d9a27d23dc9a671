import { openServiceTransactions } from '../backend/keepAlive';
import { useStore } from '../views/db/store';

/** The words shown while this page's transaction is open on the local service. */
export function transactionOpenText(dbs: readonly string[]): string {
  return `Transaction open on ${dbs.join(', ')}: kept while this page is open; COMMIT or ROLLBACK ends it.`;
}

/** Beside the workbench's status: that this page's transaction is open on the service, and where. */
export function TransactionNotice() {
  const dbs = useStore(openServiceTransactions);
  if (dbs.length === 0) return null;
  return (
    <span className="muted" role="status" data-testid="transaction-open">
      {transactionOpenText(dbs)}
    </span>
  );
}
