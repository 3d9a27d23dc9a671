import { afterEach, describe, expect, it } from 'vitest';
import { noteServiceTransaction, resetKeepAlive } from './keepAlive';
import { leavingQuestion, leftTransactions, noteWindowTransaction, resetOpenTransactionForTests, withLeftTransaction } from './openTransaction';
import { nativeAnswerToResult } from './runSql';

afterEach(() => {
  resetKeepAlive();
  resetOpenTransactionForTests();
  sessionStorage.clear();
  delete (globalThis as { __QUORVEL_IPC__?: unknown }).__QUORVEL_IPC__;
});

// Whether a browser would ask before the page goes.
const leaveAsked = () => {
  const e = new Event('beforeunload', { cancelable: true });
  dispatchEvent(e);
  return e.defaultPrevented;
};
const windowAsks = () => (window as { __quorvelCloseQuestion?: () => string | null }).__quorvelCloseQuestion!();
const open = { open: true, idleSeconds: 30 };
const closed = { open: false, idleSeconds: null };

describe("leaving with this page's transaction open", () => {
  it('asks first while a transaction is open on the service, and not before BEGIN or after COMMIT', () => {
    expect([leaveAsked(), windowAsks()]).toEqual([false, null]);
    noteServiceTransaction('http://127.0.0.1:3020', 'production.quorv', open);
    expect(leaveAsked()).toBe(true);
    expect(windowAsks()).toBe('A transaction is open on production.quorv. Leaving this page rolls it back, and none of its changes are kept. Close anyway?');
    noteServiceTransaction('http://127.0.0.1:3020', 'production.quorv', closed);
    expect([leaveAsked(), windowAsks()]).toEqual([false, null]);
  });

  it("the window asks before closing on its engine's open transaction", () => {
    (globalThis as { __QUORVEL_IPC__?: unknown }).__QUORVEL_IPC__ = { invoke: async () => null };
    noteWindowTransaction(':memory:', true);
    expect(leavingQuestion()).toBe('A transaction is open on :memory:. Closing the window rolls it back, and none of its changes are kept. Close anyway?');
    expect(leaveAsked()).toBe(true);
    noteWindowTransaction(':memory:', false);
    expect([leavingQuestion(), leaveAsked()]).toEqual([null, false]);
  });

  it("after a page left with its transaction open, COMMIT's answer says that one was rolled back, once", () => {
    noteServiceTransaction('http://127.0.0.1:3020', 'production.quorv', open);
    dispatchEvent(new Event('pagehide'));
    resetKeepAlive();
    // The page as the browser shows it again (a reload reads the same note as it starts).
    dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
    expect(leftTransactions.get()).toEqual(['production.quorv']);
    const none = 'Transaction error: No active transaction to commit';
    expect(withLeftTransaction(none, 'other.quorv')).toBe(none);
    expect(withLeftTransaction(none, 'production.quorv')).toBe(
      `${none}. The transaction open on production.quorv when this page was last left (a reload or a close) was rolled back; none of its changes were kept.`,
    );
    expect(withLeftTransaction(none, 'production.quorv')).toBe(none);
    // A page left with nothing open leaves no note.
    dispatchEvent(new Event('pagehide'));
    dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
    expect(leftTransactions.get()).toEqual([]);
  });

  it("a write inside an open transaction is not called committed", () => {
    const write = { type: 'execute', affectedRows: 1 };
    expect(nativeAnswerToResult(write, 'production.quorv', 1, true).plan).toBe("NATIVE_IN_TRANSACTION on 'production.quorv' (kept only at COMMIT)");
    expect(nativeAnswerToResult(write, 'production.quorv', 1).plan).toBe("NATIVE_WAL_COMMIT on 'production.quorv'");
  });
});

