// End-to-end tests of the production build, served by the shell's test server.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DEMO_HOST, REPO, freshBrowser, guardOutside, loopbackPortFree, recordToasts, runSqlInPage, startAssetServer, startFakeTrainingService, toastSeen } from './harness.mjs';

const OUT = join(REPO, 'studio/web/e2e/out');
mkdirSync(OUT, { recursive: true });

let server;
before(async () => {
  server = await startAssetServer({ policy: true });
});
after(() => server?.stop());

const demoUrl = () => `http://${DEMO_HOST}:${server.port}/`;

async function openDemo(context) {
  // Toasts last 3.5 s: the tests read them from a record rather than race them.
  await recordToasts(context);
  const page = await context.newPage();
  await page.goto(demoUrl());
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return page;
}

const badge = (page) => page.getByTestId('source-badge');
const listed = (page) => page.getByTestId('table-list').locator('button[data-table]');

describe('web demo host under the window policy', () => {
  it('runs statements as client, shows the demo label and loads nothing from outside', async () => {
    const b = await freshBrowser();
    try {
      const outside = await guardOutside(b.context, new URL(demoUrl()).origin);
      const page = await openDemo(b.context);
      await assert.doesNotReject(page.getByText('Interactive Web Demo (In-Memory)').waitFor());
      await runSqlInPage(page, 'SELECT 1');
      await page.getByTestId('plan-line').getByText('LITERAL_EXPR_PROJECTION -> RESULT_SET_RETURN').waitFor();
      assert.equal(await badge(page).textContent(), 'client');
      const foreign = outside.filter((r) => r.type === 'script' || r.url.endsWith('.wasm'));
      assert.deepEqual(foreign, []);
    } finally {
      await b.close();
    }
  });

  it('leaves the embedder in its fallback when hub requests are aborted', async (t) => {
    const b = await freshBrowser();
    try {
      const outside = await guardOutside(b.context, new URL(demoUrl()).origin);
      const page = await openDemo(b.context);
      await page.getByRole('tab', { name: 'Vector Explorer' }).click();
      const neural = page.getByText('Use neural embeddings');
      if ((await neural.count()) === 0) {
        t.skip('the Vector Explorer screen is not in this build');
        return;
      }
      await neural.first().click();
      // The notice comes once the load has failed; the badge then still reads hash.
      await page.getByTestId('vector-notice').waitFor({ timeout: 60_000 });
      await page.getByText('Hash projection 384-D').first().waitFor();
      assert.deepEqual(outside.filter((r) => r.type === 'script' || r.url.endsWith('.wasm')), []);
    } finally {
      await b.close();
    }
  });

  it('imports, keeps, exports and re-imports tables; clears the vault', async () => {
    const b = await freshBrowser();
    const csv = 'ID,Full Name,Score\n1,Ann,9.5\n2,"Lee, Bo",7\n3,Cy,8\n';
    let exportPath;
    try {
      const page = await openDemo(b.context);
      // CSV through the file chooser: listed, selected and shown.
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await (await chooser).setFiles({ name: 'People.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
      await toastSeen(page, "Imported 3 rows into 'people'. Names used: column 'Full Name' → 'full_name'.");
      await page.locator('button[data-table="people"].active').waitFor();
      await page.getByTestId('table-view').getByText('Lee, Bo').waitFor();

      // Kept after a reload (list from local storage, rows from IndexedDB).
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await page.locator('button[data-table="people"]').click();
      await page.getByTestId('table-view').getByText('Lee, Bo').waitFor();

      // A pasted SQL script creates a listed table.
      await page.getByRole('button', { name: 'Paste', exact: true }).click();
      await page.getByLabel('Import format').selectOption('sql');
      await page.getByLabel('Pasted data').fill("CREATE TABLE audit_log (id INTEGER PRIMARY KEY, note TEXT NOT NULL);\nINSERT INTO audit_log VALUES (1, 'first');");
      await page.locator('form').getByRole('button', { name: 'Import', exact: true }).click();
      await toastSeen(page, 'Ran 2 SQL statements.');
      await page.locator('button[data-table="audit_log"]').waitFor();

      // The passphrase notice leaves everything else as it was.
      await page.getByRole('button', { name: 'New database' }).click();
      await page.getByLabel('Database Filename:').fill('Secret DB');
      await page.getByLabel('Passphrase').fill('hunter2');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await toastSeen(page, 'Encryption is only available in the native engine. Use: quorvel init secret_db.quorv --password');
      assert.equal(await page.getByLabel('Active database').inputValue(), 'production.quorv');

      // Export.
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Export', exact: true }).click();
      const file = await download;
      assert.equal(file.suggestedFilename(), 'production.quorvstudio.json');
      exportPath = join(OUT, file.suggestedFilename());
      await file.saveAs(exportPath);

      // Delete all says what it removes and keeps; then a reload shows the samples again.
      const nativeDialogs = [];
      page.on('dialog', (d) => {
        nativeDialogs.push(d.message());
        void d.dismiss();
      });
      await page.getByRole('button', { name: 'Delete all tables' }).click();
      const question = page.getByRole('alertdialog', { name: 'Quorvel Studio' });
      assert.equal(
        await question.locator('.confirm-text').textContent(),
        'Delete all tables in this vault? This removes the 7 tables listed in the side panel and the rows this page stored for them. ' +
          'Kept: the graph and vector collections (Graph Visualizer, Vector Explorer). ' +
          'The five sample tables come back with "Load sample data" or a reload. This cannot be undone.',
      );
      await question.getByRole('button', { name: 'Delete all' }).click();
      await toastSeen(page, "Vault cleared. Removed 7 tables from the page's list.");
      assert.equal(await listed(page).count(), 0);
      assert.deepEqual(nativeDialogs, [], 'the question is the page\'s own, never the browser\'s');
      // A visit to AI Guru rebuilds the module: the deleted tables stay deleted.
      await page.getByRole('button', { name: 'AI Guru', exact: true }).click();
      await page.getByRole('button', { name: 'DB Studio', exact: true }).click();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      assert.equal(await listed(page).count(), 0);
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      assert.deepEqual(await listed(page).evaluateAll((els) => els.map((e) => e.dataset.table)), [
        'world_economic_indicators',
        'university_research',
        'supply_chain_nodes',
        'supply_chain_edges',
        'scientific_vectors',
      ]);
    } finally {
      await b.close();
    }

    // The export re-imported in a fresh profile gives the same tables and rows.
    const fresh = await freshBrowser();
    try {
      const page = await openDemo(fresh.context);
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await (await chooser).setFiles(exportPath);
      // The page tables at export time: the imported CSV and the table the script created.
      await toastSeen(page, "Imported 2 tables (4 rows) from 'production.quorvstudio.json'.");
      await page.locator('button[data-table="audit_log"]').waitFor();
      await runSqlInPage(page, 'SELECT id, full_name, score FROM people ORDER BY id');
      await page.getByTestId('plan-line').getByText('FULL_SCAN people (3 rows) -> SORT ID ASC').waitFor();
      const cells = await page.getByTestId('table-view').locator('.tv-row .tv-cell').allTextContents();
      assert.deepEqual(cells, ['1', 'Ann', '9.5', '2', 'Lee, Bo', '7', '3', 'Cy', '8']);
    } finally {
      await fresh.close();
    }
  });

  it('draws every drop-down readable in both themes, on every screen that has one', async () => {
    const b = await freshBrowser();
    try {
      const page = await openDemo(b.context);
      // Each select and option as drawn: its text on its own background, the theme's colour
      // scheme, and whether the page draws the box itself (the window's engine would otherwise
      // paint a light native box).
      const report = () =>
        page.evaluate(() => {
          const rgb = (c) => (c.match(/[\d.]+/g) ?? []).slice(0, 4).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const items = [];
          for (const el of document.querySelectorAll('select, option')) {
            const cs = getComputedStyle(el);
            const fg = rgb(cs.color);
            const bg = rgb(cs.backgroundColor);
            const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
            items.push({
              what: el.tagName === 'SELECT' ? `select ${el.getAttribute('aria-label') ?? el.dataset.testid ?? el.options[0]?.textContent}` : `option ${el.textContent}`,
              select: el.tagName === 'SELECT',
              opaque: bg.length < 4 || bg[3] === 1,
              contrast: Math.round(((hi + 0.05) / (lo + 0.05)) * 10) / 10,
              background: lum(bg),
              appearance: cs.appearance,
            });
          }
          return { scheme: getComputedStyle(document.documentElement).colorScheme, items };
        });
      const screens = [
        async () => page.getByRole('tab', { name: 'SQL Workbench' }).click(),
        async () => {
          await runSqlInPage(page, 'SELECT * FROM world_economic_indicators LIMIT 50');
          await page.getByLabel('Rows per page').waitFor();
        },
        async () => page.getByRole('button', { name: 'Paste', exact: true }).click(),
        async () => page.getByRole('tab', { name: 'Graph Visualizer' }).click(),
        async () => page.getByRole('tab', { name: 'Vector Explorer' }).click(),
        async () => {
          await page.getByRole('tab', { name: 'Data Inventory' }).click();
          await page.locator('[data-testid="inventory-card"][data-table="university_research"] button:text-is("Vectorize")').click();
          await page.getByRole('dialog', { name: 'Converter' }).getByLabel('ID column').waitFor();
        },
        async () => {
          await page.getByRole('dialog', { name: 'Converter' }).getByRole('button', { name: 'Close' }).click();
          await page.getByRole('button', { name: /AI Guru & RAG/ }).click();
          await page.getByTestId('base-model').waitFor();
        },
        async () => page.locator('[data-tab="chat"]').click(),
        async () => page.locator('[data-tab="settings"]').click(),
        async () => page.locator('[data-tab="registry"]').click(),
        async () => page.locator('[data-tab="vault"]').click(),
      ];
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') await page.getByRole('button', { name: 'Switch to light theme' }).click();
        const seen = new Set();
        for (const show of screens) {
          await show();
          const { scheme, items } = await report();
          assert.equal(scheme, theme);
          for (const item of items) {
            seen.add(item.what);
            assert.ok(item.contrast >= 4.5, `${theme}: ${item.what} has contrast ${item.contrast}`);
            assert.ok(item.opaque, `${theme}: ${item.what} has no background of its own`);
            assert.ok(theme === 'dark' ? item.background < 0.1 : item.background > 0.7, `${theme}: ${item.what} background luminance ${item.background}`);
            if (item.select) assert.equal(item.appearance, 'none', `${theme}: ${item.what}`);
          }
        }
        for (const name of ['select Active database', 'select Rows per page', 'select Import format', 'select Start Node', 'select Top-K', 'select ID column', 'select base-model', 'select chat-model', 'select Chunk folder'])
          assert.ok(seen.has(name), `${theme}: ${name} was not on screen`);
        await page.screenshot({ path: join(OUT, `dropdowns-${theme}.png`) });
        await page.getByRole('button', { name: 'DB Studio', exact: true }).click();
      }
    } finally {
      await b.close();
    }
  });

  it('toggles the theme with D and keeps it; shows the AI frame; takes screenshots', async () => {
    const b = await freshBrowser();
    try {
      const page = await openDemo(b.context);
      await page.screenshot({ path: join(OUT, 'database-dark.png') });
      await page.locator('body').press('d');
      assert.equal(await page.evaluate(() => document.documentElement.className.trim()), 'light');
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
      await runSqlInPage(page, 'SELECT * FROM world_economic_indicators LIMIT 50');
      await page.getByTestId('table-view').getByText('Malaysia').first().waitFor();
      await page.screenshot({ path: join(OUT, 'database-light.png') });
      // Typing "d" in the editor does not toggle.
      await page.getByLabel('SQL editor').press('d');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);

      await page.getByRole('button', { name: /AI Guru & RAG/ }).click();
      const tabs = await page.locator('.ai-tabs [role="tab"]').allTextContents();
      assert.deepEqual(
        tabs.map((t) => t.trim()),
        ['QIV Model Forge', 'Chat Playground', 'Inference Settings', 'Distribution & MoE', 'Federated AI Hub', 'RAG Projects & Folders'],
      );
      await page.getByTestId('ai-status').getByText('Status model belum disahkan').waitFor();
      assert.match(await page.getByTestId('ai-status').textContent(), /Cores: --/);
      await page.screenshot({ path: join(OUT, 'ai-frame.png') });
    } finally {
      await b.close();
    }
  });
});

describe('loopback host', () => {
  let open;
  before(async () => {
    open = await startAssetServer({ policy: false });
  });
  after(() => open?.stop());

  it('runs on the native service when it answers, and asks once per page life when it is gone', async (t) => {
    const fake = await startFakeTrainingService();
    if (!fake) {
      t.skip('port 3020 is in use');
      return;
    }
    const b = await freshBrowser();
    try {
      const page = await b.context.newPage();
      await page.goto(`http://127.0.0.1:${open.port}/`);
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await page.getByText(/Local QuorvelDB instance/).waitFor();
      await runSqlInPage(page, 'SELECT 1');
      await page.getByTestId('source-badge').getByText('native').waitFor();
      await page.getByTestId('table-view').getByText('42').waitFor();
      assert.ok(fake.hits.includes('POST /api/quorvel/query'));

      await page.getByRole('button', { name: /AI Guru & RAG/ }).click();
      await page.getByTestId('ai-status').getByText('Ollama aktif').waitFor();
      assert.match(await page.getByTestId('ai-status').textContent(), /Cores: 12 · RAM: 64 GB/);
    } finally {
      await fake.stop();
      await b.close();
    }

    if (!(await loopbackPortFree(3020))) {
      t.diagnostic('another service took port 3020: the stopped-service half is not run');
      return;
    }
    const gone = await freshBrowser();
    try {
      const page = await gone.context.newPage();
      const probes = [];
      page.on('request', (r) => r.url().includes(':3020/api/system-specs') && probes.push(Date.now()));
      await page.goto(`http://127.0.0.1:${open.port}/`);
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      for (let i = 0; i < 3; i++) {
        await runSqlInPage(page, `SELECT 1 AS n${i}`);
        await page.getByTestId('source-badge').waitFor();
      }
      assert.equal(await badge(page).textContent(), existsSync(join(REPO, 'studio/web/dist/native/wasm/quorvel_wasm.js')) ? 'wasm' : 'client');
      assert.equal(probes.length, 1);
    } finally {
      await gone.close();
    }
  });
});

describe('big table', () => {
  it('imports a generated CSV, runs SELECT * and scrolls to the end with one screenful of rows', async () => {
    const rows = Number(process.env.QUORVEL_PERF_ROWS || 20000);
    const lines = ['id,name,score'];
    for (let i = 1; i <= rows; i++) lines.push(`${i},row_${i},${i % 97}`);
    const csvPath = join(OUT, 'perf.csv');
    writeFileSync(csvPath, lines.join('\n'));
    const b = await freshBrowser();
    try {
      const page = await openDemo(b.context);
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await (await chooser).setFiles(csvPath);
      await toastSeen(page, `Imported ${rows.toLocaleString('en-US')} rows into 'perf'.`, 600_000);
      await page.getByLabel('SQL editor').fill('SELECT * FROM perf');
      // Choosing the imported table ran its first rows; Run stays off until that statement ends.
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === 'Run Query' && !b.disabled));
      // From the click on Run to the first frame painted after the full result is in the view.
      const ms = await page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const counted = () => {
              const m = /([\d,]+) rows returned/.exec(document.body.textContent ?? '');
              return m !== null && Number(m[1].replace(/,/g, '')) === n && document.querySelector('[data-testid="table-view"] .tv-row');
            };
            const run = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Run Query');
            const t0 = performance.now();
            const obs = new MutationObserver(() => {
              if (counted()) {
                obs.disconnect();
                requestAnimationFrame(() => resolve(performance.now() - t0));
              }
            });
            obs.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
            run.click();
          }),
        rows,
      );
      const last = await page.evaluate(async () => {
        const el = document.querySelector('[data-testid="table-view"]');
        el.scrollTop = el.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const shown = [...el.querySelectorAll('.tv-row')].map((r) => Number(r.dataset.row));
        return { elements: document.querySelectorAll('.tv-row').length, lastIndex: Math.max(...shown), inView: Number(el.getAttribute('aria-rowcount')) };
      });
      console.log(`perf: ${rows} rows; Run to first rows painted ${ms.toFixed(1)} ms; row elements after scrolling to the end: ${last.elements}`);
      // The view may hold one page of the result when paging sits around it.
      assert.equal(last.lastIndex, last.inView - 1);
      assert.ok(last.elements < 80, `row elements stay near one screenful (${last.elements})`);
    } finally {
      await b.close();
    }
  });
});
