// Two pages on the local service, in Debian's chromium: the transaction a page's import runs in is
// that page's own. Another tab's statements are refused while it is open, never run inside it, and
// a page reloaded mid-import leaves nothing behind for the next one. The chosen file's pieces
// after the first wait until the test lets them through, so the import is surely running while
// the test acts; what the test waits for is the service's own answer, never a delay.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { csvEndingWith, feedFilesByHand, freshBrowser, openServicePage as openPage, recordToasts, runAndRead, startTrainer } from './harness.mjs';

const SERVICE = 'http://127.0.0.1:3020';
let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'quorvel-clients-'));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// A statement from outside any page, naming no client: 409 while a page's transaction is open.
async function serviceStatus(sql) {
  const res = await fetch(`${SERVICE}/api/quorvel/query`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ db: 'production.quorv', sql }),
  });
  await res.arrayBuffer();
  return res.status;
}

// Waits until the service says whether a transaction is open on the page's database.
async function untilTransaction(open) {
  for (let i = 0; i < 1800; i++) {
    if (((await serviceStatus('SELECT 1 AS one')) === 409) === open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no transaction ${open ? 'opened' : 'ended'} on the service within 90 s`);
}

async function startHeldImport(page, name) {
  const file = join(dir, `${name}.csv`);
  writeFileSync(file, csvEndingWith(12000, 7));
  await page.getByTestId('import-file').setInputFiles(file);
  await page.getByRole('progressbar').waitFor();
  await untilTransaction(true);
}

// The page's words for another tab's import: what holds the database and what ends it.
const other = /^Statement failed: An import in another tab or program holds a transaction open on production\.quorv\. It ends when the import finishes/;

describe("a page's transaction on the local service is its own", () => {
  it("another tab's work is refused while it is open, never lost with it", async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      await feedFilesByHand(b.context);
      const tabA = await openPage(b.context);
      const tabB = await openPage(b.context);
      await startHeldImport(tabA, 'held_two_tabs');

      for (const sql of ['CREATE TABLE keepme (v TEXT)', "INSERT INTO keepme (v) VALUES ('precious')"]) {
        const refused = await runAndRead(tabB, sql);
        assert.match(refused.status, other, sql);
      }

      await tabA.evaluate(() => window.__feed());
      await tabA.getByRole('progressbar').waitFor({ state: 'detached', timeout: 60000 });
      await untilTransaction(false);

      await runAndRead(tabB, 'CREATE TABLE keepme (v TEXT)');
      await runAndRead(tabB, "INSERT INTO keepme (v) VALUES ('precious')");
      for (const tab of [tabA, tabB]) {
        assert.deepEqual((await runAndRead(tab, 'SELECT v FROM keepme')).cells, ['precious']);
        assert.match((await runAndRead(tab, 'SELECT COUNT(*) AS n FROM held_two_tabs')).status, /does not exist/);
      }
    } finally {
      await b.close();
      await service.stop();
    }
  });

  it('a page reloaded mid-import leaves nothing open for the next one', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await feedFilesByHand(b.context);
      const page = await openPage(b.context);
      await startHeldImport(page, 'held_reload');
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      // The unloading page told the service; its transaction is gone.
      await untilTransaction(false);

      assert.match((await runAndRead(page, 'SELECT COUNT(*) AS n FROM held_reload')).status, /does not exist/);
      await runAndRead(page, 'CREATE TABLE keepme (v TEXT)');
      await runAndRead(page, "INSERT INTO keepme (v) VALUES ('precious')");
      const begun = await runAndRead(page, 'BEGIN');
      assert.doesNotMatch(begun.status, /Statement failed/, begun.status);
      await runAndRead(page, 'ROLLBACK');
      assert.deepEqual((await runAndRead(page, 'SELECT v FROM keepme')).cells, ['precious']);
    } finally {
      await b.close();
      await service.stop();
    }
  });
});

// A tab whose transaction is open keeps it while it is open, however long its user thinks: it
// says it is there at a third of the idle limit the service announced. The service runs with a
// 10 s limit; the test stays quiet until the page has sent four keep-alives (four thirds of the
// limit at least, as timers never fire early); a keep-alive may come up to two thirds of the limit
// late on a busy machine before the transaction is at risk. A
// frozen page (its script paused) sends none, and the limit ends its transaction.
describe('a live tab keeps its transaction', () => {
  const keepAlives = (page) => {
    const sent = { count: 0 };
    page.on('request', (r) => {
      if (r.url().endsWith('/api/quorvel/keepalive')) sent.count++;
    });
    return sent;
  };
  const until = async (what, done) => {
    for (let i = 0; i < 1800; i++) {
      if (await done()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${what}: not within 90 s`);
  };

  it('BEGIN, INSERT, quiet past the idle limit, COMMIT: the row kept', async () => {
    const service = await startTrainer({ idleSeconds: 10 });
    const b = await freshBrowser();
    try {
      const page = await openPage(b.context);
      const sent = keepAlives(page);
      await runAndRead(page, 'CREATE TABLE thought (v TEXT)');
      await runAndRead(page, 'BEGIN');
      await runAndRead(page, "INSERT INTO thought (v) VALUES ('kept')");
      await page.getByTestId('transaction-open').waitFor();
      assert.match(await page.getByTestId('transaction-open').textContent(), /Transaction open on production\.quorv/);
      const from = sent.count;
      await until('four keep-alives', () => sent.count >= from + 4);
      const committed = await runAndRead(page, 'COMMIT');
      assert.doesNotMatch(committed.status, /Statement failed/, committed.status);
      await page.getByTestId('transaction-open').waitFor({ state: 'detached' });
      assert.equal(await serviceStatus('SELECT v FROM thought'), 200);
      assert.deepEqual((await runAndRead(page, 'SELECT v FROM thought')).cells, ['kept']);

      // Frozen, the page says nothing more: past the limit its transaction is rolled back.
      await runAndRead(page, 'BEGIN');
      await runAndRead(page, "INSERT INTO thought (v) VALUES ('frozen')");
      // Its script stops at the next thing it would run (the keep-alive's timer) until resumed.
      const cdp = await b.context.newCDPSession(page);
      await cdp.send('Debugger.enable');
      await cdp.send('Debugger.pause');
      await untilTransaction(false);
      await cdp.send('Debugger.resume');
      await cdp.send('Debugger.disable');
      assert.match((await runAndRead(page, 'COMMIT')).status, /Your transaction on production\.quorv was rolled back/);
      assert.deepEqual((await runAndRead(page, 'SELECT v FROM thought')).cells, ['kept']);
    } finally {
      await b.close();
      await service.stop();
    }
  });

  it('another tab is told, in words for a person, that an import holds the database and what ends it', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await feedFilesByHand(b.context);
      const tabA = await openPage(b.context);
      const tabB = await openPage(b.context);
      await startHeldImport(tabA, 'held_words');
      const refused = await runAndRead(tabB, 'SELECT 1 AS one');
      assert.equal(
        refused.status,
        'Statement failed: An import in another tab or program holds a transaction open on production.quorv. It ends when the import finishes or is stopped (closing that tab stops it, keeping none of its rows).',
      );
      await tabA.evaluate(() => window.__feed());
      await tabA.getByRole('progressbar').waitFor({ state: 'detached', timeout: 60000 });
    } finally {
      await b.close();
      await service.stop();
    }
  });
});
