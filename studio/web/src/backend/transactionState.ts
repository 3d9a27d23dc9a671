// What an answer of the local service's SQL endpoint says of this client's transaction on that
// database. No store or page code here: the result worker reads answers too.

/** On an answer whose statement leaves the client's transaction open: the client's name. */
export const TRANSACTION_CLIENT_HEADER = 'X-Quorvel-Client';
/** Beside it: the idle limit in seconds, after which a silent client's transaction is rolled back. */
export const IDLE_SECONDS_HEADER = 'X-Quorvel-Idle-Seconds';

export interface TransactionState {
  open: boolean;
  idleSeconds: number | null;
}

/**
 * The transaction state an answer tells, or null when it tells nothing (the statement was not
 * taken: a busy or malformed request). A statement that ran, failed in the engine, or was
 * refused for a transaction (409) says whether this client's transaction is open there.
 */
export function transactionOfAnswer(status: number, headers: Headers): TransactionState | null {
  if (!(status >= 200 && status < 300) && status !== 409 && status !== 422) return null;
  const idle = headers.get(IDLE_SECONDS_HEADER);
  return {
    open: headers.get(TRANSACTION_CLIENT_HEADER) !== null,
    idleSeconds: idle !== null && /^\d{1,6}$/.test(idle) ? Number(idle) : null,
  };
}
