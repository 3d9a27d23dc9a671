// The local service's refusals as the page tells them to a person. The service words a refusal
// for programs (which name themselves in headers and members, and may sit idle until its limit);
// the page knows it by its `code` and says what holds the database and what ends it.

/** Another client's transaction is open on the database: nothing was run. */
export const OTHERS_TRANSACTION_CODE = 'another_clients_transaction';

/** Who holds the transaction, as far as the refusal tells. */
export type TransactionHolder = 'import' | 'tab' | 'program' | 'tab-or-program';

/** The page's words for a refusal beside another client's transaction on `db`. */
export function othersTransactionText(holder: TransactionHolder, db: string): string {
  switch (holder) {
    case 'import':
      return `An import in another tab or program holds a transaction open on ${db}. It ends when the import finishes or is stopped (closing that tab stops it, keeping none of its rows).`;
    case 'tab':
      return `Another tab holds a transaction open on ${db}. COMMIT or ROLLBACK in that tab, or closing it, ends it.`;
    case 'program':
      return `A program holds a transaction open on ${db}. It ends when that program commits or rolls back, or stops.`;
    case 'tab-or-program':
      return `Another tab or program holds a transaction open on ${db}. COMMIT or ROLLBACK in that tab, or closing it, ends it; a program ends it by committing, rolling back or stopping.`;
  }
}

/**
 * Who holds the transaction, by the refusal's code. The service says an import is running in its
 * words; it names no holder otherwise, so the page cannot tell a tab from a program (a code that
 * tells them apart goes here).
 */
const HOLDER_BY_CODE: Readonly<Record<string, TransactionHolder>> = {
  [OTHERS_TRANSACTION_CODE]: 'tab-or-program',
};

export function refusalHolder(body: Record<string, unknown>): TransactionHolder | null {
  const holder = typeof body.code === 'string' && Object.hasOwn(HOLDER_BY_CODE, body.code) ? HOLDER_BY_CODE[body.code] : null;
  if (holder === 'tab-or-program' && typeof body.error === 'string' && /\bis running an import\b/.test(body.error)) return 'import';
  return holder;
}

/**
 * A service answer's failure in the page's words: a refusal beside another client's transaction
 * by its code, any other failure as the service worded it. Null when the answer carries no error.
 */
export function serviceErrorText(body: unknown, db: string): string | null {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const o = body as Record<string, unknown>;
  if (typeof o.error !== 'string') return null;
  const holder = refusalHolder(o);
  return holder === null ? o.error : othersTransactionText(holder, db);
}

/** The refusal's code, when the answer carries one. */
export function serviceErrorCode(body: unknown): string | undefined {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return undefined;
  const code = (body as Record<string, unknown>).code;
  return typeof code === 'string' ? code : undefined;
}
