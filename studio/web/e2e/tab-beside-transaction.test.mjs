// A tab opened on the local service while another tab's transaction is open there, in Debian's
// chromium: the service will not list the database's tables to it, and the tab says so in its side
// panel, Data Inventory and Storage Diagnostics in words for a person (never the service's words
// for programs); Export writes no file meanwhile (never the page's samples under
// the database's name); once the other transaction ended, the panel lists the tables again by
// itself and Export holds them. What the test waits for is the page's or the service's own state.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { freshBrowser, openServicePage, recordToasts, runAndRead, startTrainer, toastShown } from './harness.mjs';

const SERVICE = 'http://127.0.0.1:3020';

// What the service says to a client outside the transaction that asks for the listing.
async function listingRefusal() {
  const res = await fetch(`${SERVICE}/api/quorvel/tables?db=production.quorv`);
  const body = await res.json();
  return res.status === 409 ? body.error : null;
}

async function run(page, sql) {
  const { status } = await runAndRead(page, sql);
  assert.doesNotMatch(status, /failed/i, `${sql}: ${status}`);
}

describe("a tab opened beside another tab's transaction", () => {
  it('says why it lists no tables, exports nothing meanwhile, and holds them once that transaction ended', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const tabA = await openServicePage(b.context);
      await run(tabA, 'CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT)');
      await run(tabA, "INSERT INTO orders (id, item) VALUES (1, 'tea'), (2, 'rice')");
      await run(tabA, 'BEGIN');
      await run(tabA, "INSERT INTO orders (id, item) VALUES (3, 'salt')");
      const words = await listingRefusal();
      assert.ok(words, 'the service refuses the listing while tab A holds its transaction');

      const tabB = await openServicePage(b.context);
      const downloads = [];
      tabB.on('download', (d) => downloads.push(d));
      const unlisted = tabB.getByTestId('engine-unlisted');
      await unlisted.waitFor();
      assert.match(words, /X-Quorvel-Client/, 'the service words it for programs');
      // Once tab A has sent a keep-alive the service may tell it is a tab; before, a tab or program.
      const person =
        '(?:Another tab|Another tab or program) holds a transaction open on production\\.quorv\\. COMMIT or ROLLBACK in that tab, or closing it, ends it(?:; a program ends it by committing or rolling back, and the local service rolls it back once that program has sent nothing for 30 s)?\\.';
      const said = `The tables of production\\.quorv cannot be listed: ${person}`;
      assert.match(await unlisted.textContent(), new RegExp(`^${said} This list is read again every few seconds, and when you come back to this tab\\.$`));
      for (const [tab, id] of [['Data Inventory', 'inventory-engine-unlisted'], ['Storage Diagnostics', 'storage-engine-unlisted']]) {
        await tabB.getByRole('tab', { name: tab }).click();
        assert.match(await tabB.getByTestId(id).textContent(), new RegExp(`^${said}$`), tab);
      }
      await tabB.getByRole('tab', { name: 'SQL Workbench' }).click();
      assert.equal(await tabB.getByTestId('engine-table-list').locator('[data-table]').count(), 0);
      await tabB.getByText('Page sample tables (not in the engine)').waitFor();

      await tabB.getByRole('button', { name: 'Export', exact: true }).click();
      const toasts = await toastShown(tabB, /^Nothing was exported/);
      assert.match(toasts.at(-1), new RegExp(`^Nothing was exported: the tables of production\\.quorv could not be read\\. ${person}$`));
      assert.equal(downloads.length, 0);

      await run(tabA, 'COMMIT');
      assert.equal(await listingRefusal(), null);
      // No action in tab B: it reads the listing again by itself.
      await tabB.getByTestId('engine-table-list').locator('[data-table="orders"]').waitFor({ timeout: 60000 });
      assert.equal(await unlisted.count(), 0);

      const [download] = await Promise.all([tabB.waitForEvent('download'), tabB.getByRole('button', { name: 'Export', exact: true }).click()]);
      assert.equal(download.suggestedFilename(), 'production.quorvstudio.json');
      const file = JSON.parse(readFileSync(await download.path(), 'utf8'));
      assert.deepEqual(file.schemas.map((s) => [s.name, s.rowCount]), [['orders', 3]]);
      assert.deepEqual(file.rowsByTable.orders.map((r) => r.item), ['tea', 'rice', 'salt']);
    } finally {
      await b.close();
      await service.stop();
    }
  });
});
