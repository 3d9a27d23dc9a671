// A page on the local service with its transaction open, in Debian's chromium: closing the tab
// asks first (the browser's leave question), and a page with none open closes without asking;
// switching the page to another database asks too (the page's own question).
// A write inside the transaction is not labelled as committed; after a reload (which rolls the
// transaction back), the page says so, and COMMIT's "No active transaction" says what became of
// it. What the test waits for is the browser's dialog, the page's close, or the service's own
// state, never a delay.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { closeAsking, freshBrowser, openServicePage, recordToasts, runAndRead, startTrainer, toastShown } from './harness.mjs';

const SERVICE = 'http://127.0.0.1:3020';

// A statement from outside any page: 409 while a page's transaction is open.
async function transactionOpen() {
  const res = await fetch(`${SERVICE}/api/quorvel/query`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ db: 'production.quorv', sql: 'SELECT 1 AS one' }),
  });
  await res.arrayBuffer();
  return res.status === 409;
}

async function untilTransaction(open) {
  for (let i = 0; i < 1800; i++) {
    if ((await transactionOpen()) === open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no transaction ${open ? 'opened' : 'ended'} on the service within 90 s`);
}

async function run(page, sql) {
  const read = await runAndRead(page, sql);
  assert.doesNotMatch(read.status, /failed/i, `${sql}: ${read.status}`);
  return read;
}

describe('leaving a page with its transaction open', () => {
  it('asks first while one is open, and not once it ended; a write in it is not called committed', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      const page = await openServicePage(b.context);
      await run(page, 'CREATE TABLE thought (v TEXT)');
      const outside = await run(page, "INSERT INTO thought (v) VALUES ('one')");
      assert.match(outside.plan, /^NATIVE_WAL_COMMIT on 'production\.quorv'/);
      await run(page, 'BEGIN');
      const inside = await run(page, "INSERT INTO thought (v) VALUES ('two')");
      assert.doesNotMatch(inside.plan, /WAL_COMMIT/);
      assert.match(inside.plan, /^NATIVE_IN_TRANSACTION on 'production\.quorv'/);
      await page.getByTestId('transaction-open').waitFor();

      assert.equal(await closeAsking(page), 'beforeunload');
      // Staying kept the page and its transaction.
      assert.equal(page.isClosed(), false);
      await run(page, 'COMMIT');
      await page.getByTestId('transaction-open').waitFor({ state: 'detached' });
      assert.deepEqual((await run(page, 'SELECT v FROM thought')).cells, ['one', 'two']);

      assert.equal(await closeAsking(page), null);
      assert.equal(page.isClosed(), true);
    } finally {
      await b.close();
      await service.stop();
    }
  });

  it('switching to another database asks first: Stay keeps it, yes rolls it back and says so', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openServicePage(b.context);
      const activeDb = () => page.getByTestId('active-db').textContent();
      const question = page.getByRole('alertdialog');
      const asked =
        'A transaction is open on production.quorv. Switching to other.quorv rolls it back, and none of its changes are kept. Switch anyway?';
      // A database to switch to, made while nothing is open (no question then).
      await page.getByRole('button', { name: 'New database' }).click();
      await page.getByLabel('Database Filename:').fill('other.quorv');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="active-db"]')?.textContent === 'other.quorv');
      assert.equal(await question.count(), 0);
      await page.getByLabel('Active database').selectOption('production.quorv');
      await page.waitForFunction(() => document.querySelector('[data-testid="active-db"]')?.textContent === 'production.quorv');

      await run(page, 'CREATE TABLE thought (v TEXT)');
      await run(page, 'BEGIN');
      await run(page, "INSERT INTO thought (v) VALUES ('pending')");
      await page.getByTestId('transaction-open').waitFor();
      // The picker: Stay keeps the database and the transaction.
      await page.getByLabel('Active database').selectOption('other.quorv');
      await question.waitFor();
      assert.equal(await question.locator('.confirm-text').textContent(), asked);
      await question.getByRole('button', { name: 'Stay' }).click();
      await question.waitFor({ state: 'detached' });
      assert.equal(await activeDb(), 'production.quorv');
      assert.equal(await page.getByLabel('Active database').inputValue(), 'production.quorv');
      assert.equal(await transactionOpen(), true);
      assert.deepEqual((await run(page, 'SELECT v FROM thought')).cells, ['pending']);

      // New database over it: yes rolls it back, switches, and says so.
      await page.getByRole('button', { name: 'New database' }).click();
      await page.getByLabel('Database Filename:').fill('other.quorv');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await question.waitFor();
      assert.equal(await question.locator('.confirm-text').textContent(), asked);
      await question.getByRole('button', { name: 'Switch anyway' }).click();
      const toasts = await toastShown(page, /was rolled back/);
      assert.ok(
        toasts.includes("Created 'other.quorv'. Run CREATE TABLE or import a file to add data. The transaction open on production.quorv was rolled back; none of its changes were kept."),
        JSON.stringify(toasts),
      );
      assert.equal(await activeDb(), 'other.quorv');
      await page.getByTestId('transaction-open').waitFor({ state: 'detached' });
      assert.equal(await transactionOpen(), false);
      const rollback = await runAndRead(page, 'SELECT COUNT(*) AS n FROM thought');
      assert.match(rollback.status, /failed/i, 'thought is production.quorv\'s, not other.quorv\'s');
      await page.getByLabel('Active database').selectOption('production.quorv');
      await page.waitForFunction(() => document.querySelector('[data-testid="active-db"]')?.textContent === 'production.quorv');
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM thought')).cells, ['0']);
      // ROLLBACK itself is not labelled as a commit.
      await run(page, 'BEGIN');
      await run(page, "INSERT INTO thought (v) VALUES ('undone')");
      assert.match((await run(page, 'ROLLBACK')).plan, /^NATIVE_ROLLBACK on 'production\.quorv'/);
      assert.match((await run(page, "INSERT INTO thought (v) VALUES ('kept')")).plan, /^NATIVE_WAL_COMMIT on 'production\.quorv'/);
    } finally {
      await b.close();
      await service.stop();
    }
  });

  it('after a reload rolled it back, the page says so and COMMIT does not read as committed', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      const page = await openServicePage(b.context);
      // A reload the browser asks about goes ahead here, as the user's "Reload" would.
      page.on('dialog', (d) => void d.accept());
      await run(page, 'CREATE TABLE thought (v TEXT)');
      await run(page, 'BEGIN');
      await run(page, "INSERT INTO thought (v) VALUES ('lost')");
      await untilTransaction(true);
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await untilTransaction(false);

      const left = page.getByTestId('transaction-left');
      await left.waitFor();
      const rolledBack =
        'The transaction open on production.quorv when this page was last left (a reload or a close) was rolled back; none of its changes were kept.';
      assert.equal(await left.textContent(), rolledBack);
      const commit = await runAndRead(page, 'COMMIT');
      assert.match(commit.status, /^Statement failed: .*No active transaction to commit/);
      assert.ok(commit.status.endsWith(rolledBack), commit.status);
      assert.deepEqual((await run(page, 'SELECT COUNT(*) AS n FROM thought')).cells, ['0']);
    } finally {
      await b.close();
      await service.stop();
    }
  });
});
