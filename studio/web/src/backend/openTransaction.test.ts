import { afterEach, describe, expect, it } from 'vitest';
import { noteServiceTransaction, resetKeepAlive } from './keepAlive';
import {
  leavingQuestion,
  leftTransactions,
  noteWindowTransaction,
  resetOpenTransactionForTests,
  rollBackForSwitch,
  transactionSwitchQuestion,
  withLeftTransaction,
} from './openTransaction';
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

  it.each([
    // [statement, transaction open after it, plan]
    ['ROLLBACK', false, 'NATIVE_ROLLBACK'],
    ['  rollback;', false, 'NATIVE_ROLLBACK'],
    ['-- give up\n/* all of it */ ROLLBACK', false, 'NATIVE_ROLLBACK'],
    ['ROLLBACK TO sp', true, 'NATIVE_IN_TRANSACTION'],
    ['COMMIT', false, 'NATIVE_WAL_COMMIT'],
    ['-- ROLLBACK\nCOMMIT', false, 'NATIVE_WAL_COMMIT'],
    ["INSERT INTO t VALUES ('ROLLBACK')", false, 'NATIVE_WAL_COMMIT'],
    ['ROLLBACKED', false, 'NATIVE_WAL_COMMIT'],
    ['/* ROLLBACK', false, 'NATIVE_WAL_COMMIT'],
  ])('the plan of %j (open after: %s) is %s', (sql, open, plan) => {
    const r = nativeAnswerToResult({ type: 'execute', affectedRows: 0 }, 'production.quorv', 1, open, sql);
    expect(r.plan.split(' ')[0]).toBe(plan);
    if (plan === 'NATIVE_ROLLBACK') expect(r.plan).toBe("NATIVE_ROLLBACK on 'production.quorv' (none of the transaction's changes kept)");
  });
});

describe("switching to another database with this page's transaction open", () => {
  it('asks, in the close question\'s words, only when a transaction would be lost', () => {
    expect(transactionSwitchQuestion('other.quorv')).toBeNull();
    noteServiceTransaction('http://127.0.0.1:3020', 'production.quorv', open);
    expect(transactionSwitchQuestion('other.quorv')).toBe(
      'A transaction is open on production.quorv. Switching to other.quorv rolls it back, and none of its changes are kept. Switch anyway?',
    );
    // Switching to where the transaction is loses nothing.
    expect(transactionSwitchQuestion('production.quorv')).toBeNull();
    resetKeepAlive();
    // The window holds one database: opening any, the same name included, closes the open one.
    (globalThis as { __QUORVEL_IPC__?: unknown }).__QUORVEL_IPC__ = { invoke: async () => null };
    expect(transactionSwitchQuestion('b.quorv')).toBeNull();
    noteWindowTransaction(':memory:', true);
    for (const target of ['b.quorv', ':memory:'])
      expect(transactionSwitchQuestion(target)).toBe(
        `A transaction is open on :memory:. Opening ${target} rolls it back, and none of its changes are kept. Open anyway?`,
      );
  });

  it('a "yes" rolls back the transaction it would leave, and switches only once the service says it ended', async () => {
    const sent: string[] = [];
    // The service's answer to ROLLBACK: the transaction ended, or no answer came.
    const answering = (answered: boolean) => async (sql: string, db: string) => {
      sent.push(`${db}: ${sql}`);
      if (!answered) return { error: 'The local service did not answer within 5 seconds' };
      noteServiceTransaction('http://127.0.0.1:3020', db, closed);
      return {};
    };
    noteServiceTransaction('http://127.0.0.1:3020', 'production.quorv', open);
    expect(await rollBackForSwitch('other.quorv', answering(false))).toEqual({
      said: 'The transaction open on production.quorv could not be rolled back (The local service did not answer within 5 seconds); it stays open, and the page did not switch to other.quorv.',
      switched: false,
    });
    expect(await rollBackForSwitch('other.quorv', answering(true))).toEqual({
      said: 'The transaction open on production.quorv was rolled back; none of its changes were kept.',
      switched: true,
    });
    expect(sent).toEqual(['production.quorv: ROLLBACK', 'production.quorv: ROLLBACK']);
    // Nothing open: nothing sent, nothing to say.
    expect(await rollBackForSwitch('other.quorv', answering(true))).toEqual({ said: '', switched: true });
    expect(sent).toHaveLength(2);
    // Two open, the second unanswered: the first one's end is said too.
    noteServiceTransaction('http://127.0.0.1:3020', 'a.quorv', open);
    noteServiceTransaction('http://127.0.0.1:3020', 'b.quorv', open);
    let answers = 0;
    const firstOnly = async (sql: string, db: string) => (answers++ === 0 ? answering(true)(sql, db) : answering(false)(sql, db));
    expect((await rollBackForSwitch('other.quorv', firstOnly)).said).toBe(
      'The transaction open on a.quorv was rolled back; none of its changes were kept. The transaction open on b.quorv could not be rolled back (The local service did not answer within 5 seconds); it stays open, and the page did not switch to other.quorv.',
    );
  });
});

