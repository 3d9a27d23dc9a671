// The local service's refusals as the page tells them to a person. The service words a refusal
// for programs (which name themselves in headers and members, and may sit idle until its limit);
// the page knows it by its `code` and says what holds the database and what ends it.

/** Another client's transaction is open on the database: nothing was run. */
export const OTHERS_TRANSACTION_CODE = 'another_clients_transaction';

/** Who holds the transaction, as far as the refusal tells. */
export type TransactionHolder = 'import' | 'tab' | 'tab-or-program';

/**
 * What ends a program's transaction besides its own COMMIT or ROLLBACK: the service rolls back the
 * transaction of a client that sends nothing for its idle limit (`idleSeconds`, as the refusal
 * gives it; a program that stops is rolled back only then).
 */
function programEnds(idleSeconds: number | null): string {
  const silent = idleSeconds === null ? "for the service's idle limit" : `for ${idleSeconds} s`;
  return `a program ends it by committing or rolling back, and the local service rolls it back once that program has sent nothing ${silent}`;
}

/** The page's words for a refusal beside another client's transaction on `db`. */
export function othersTransactionText(holder: TransactionHolder, db: string, idleSeconds: number | null = null): string {
  switch (holder) {
    case 'import':
      return `An import in another tab or program holds a transaction open on ${db}. It ends when the import finishes or is stopped (closing that tab stops it, keeping none of its rows).`;
    case 'tab':
      return `Another tab holds a transaction open on ${db}. COMMIT or ROLLBACK in that tab, or closing it, ends it.`;
    case 'tab-or-program':
      return `Another tab or program holds a transaction open on ${db}. COMMIT or ROLLBACK in that tab, or closing it, ends it; ${programEnds(idleSeconds)}.`;
  }
}

/**
 * Who holds the transaction a refusal names. The service may say in its "holder" member: an
 * import, or a client that keeps its transaction alive (a tab does, while it is open). A holder
 * it calls a program has sent no keep-alive yet, which a tab that has just begun its transaction
 * has not either, so the page does not tell those apart; nor when no holder is given, except for an
 * import the service's words name.
 */
export function refusalHolder(body: Record<string, unknown>): TransactionHolder | null {
  if (body.code !== OTHERS_TRANSACTION_CODE) return null;
  if (body.holder === 'import' || (typeof body.error === 'string' && /\bis running an import\b/.test(body.error))) return 'import';
  if (body.holder === 'kept_alive') return 'tab';
  return 'tab-or-program';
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
  const idle = typeof o.idleSeconds === 'number' && Number.isInteger(o.idleSeconds) && o.idleSeconds > 0 ? o.idleSeconds : null;
  return holder === null ? o.error : othersTransactionText(holder, db, idle);
}

/** The refusal's code, when the answer carries one. */
export function serviceErrorCode(body: unknown): string | undefined {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return undefined;
  const code = (body as Record<string, unknown>).code;
  return typeof code === 'string' ? code : undefined;
}
