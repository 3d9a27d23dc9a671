// The forge and the SQL workbench against the real training service on 127.0.0.1:3020, which
// serves the page itself (so the page runs in native mode).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, STAFF_CSV, freshBrowser, guardOutside, pasteImport, recordToasts, runSqlInPage, startTrainer } from './harness.mjs';

const ORIGIN = 'http://127.0.0.1:3020';
const FIXTURE = join(REPO, 'studio/testdata/trainer/faq.jsonl');

let trainer;
before(async () => {
  trainer = await startTrainer();
});
after(() => trainer?.stop());

async function openPage(context) {
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return page;
}

async function openForge(page) {
  await page.getByRole('navigation', { name: 'Module' }).getByRole('button', { name: /AI Guru/ }).click();
  await page.getByTestId('forge').waitFor();
  await page.getByText('Enjin sedia').waitFor();
}

describe('forge on the real training service', () => {
  it('runs SQL natively, shows a failing statement once and lists the service tables', async () => {
    const b = await freshBrowser();
    try {
      const outside = await guardOutside(b.context, ORIGIN);
      const page = await openPage(b.context);
      const posts = [];
      page.on('request', (r) => {
        if (r.method() === 'POST') posts.push(r.url());
      });
      await runSqlInPage(page, 'SELECT 1 AS one');
      await page.getByTestId('plan-line').waitFor();
      assert.equal(await page.getByTestId('source-badge').textContent(), 'native');

      posts.length = 0;
      await runSqlInPage(page, 'SELECT * FROM no_such_table');
      await page.getByTestId('plan-line').getByText('NATIVE_ERROR').waitFor();
      assert.equal(await page.getByTestId('result-status').textContent(), "Statement failed: Table 'no_such_table' does not exist");
      assert.deepEqual(posts, [`${ORIGIN}/api/quorvel/query`]);

      // The side panel lists the service's tables, whether SQL, Paste or New table made them, and
      // lists them again when the page comes back.
      const engineList = page.getByTestId('engine-table-list');
      await runSqlInPage(page, 'CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)');
      await engineList.locator('[data-table="notes"]').waitFor();
      await page.getByRole('button', { name: 'Paste', exact: true }).click();
      await page.getByLabel('Import table name').fill('pasted');
      await page.getByLabel('Pasted data').fill('id,title\n1,first\n2,second');
      await page.locator('form').getByRole('button', { name: 'Import', exact: true }).click();
      await engineList.locator('[data-table="pasted"]').waitFor();
      await page.getByRole('button', { name: 'New table' }).click();
      await page.getByLabel('Table Name:').fill('starter');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await engineList.locator('[data-table="starter"]').waitFor();
      assert.equal(await page.getByTestId('table-list').locator('[data-table="pasted"]').count(), 0);
      await runSqlInPage(page, 'SELECT title FROM pasted WHERE id = 2');
      await page.getByTestId('table-view').getByText('second', { exact: true }).waitFor();
      await page.reload();
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await engineList.locator('[data-table="starter"]').waitFor();
      assert.deepEqual(await engineList.locator('[data-table]').evaluateAll((els) => els.map((e) => e.dataset.table)), ['notes', 'pasted', 'starter']);
      assert.deepEqual(outside.filter((r) => !r.url.startsWith(ORIGIN)), []);
    } finally {
      await b.close();
    }
  });

  it('imports into the service: an empty number cell is NULL, a refused import leaves the old table', async () => {
    const ask = async (db, sql) => {
      const res = await fetch(`${ORIGIN}/api/quorvel/query`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ db, sql }) });
      return res.json();
    };
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      const page = await openPage(b.context);
      await pasteImport(page, 'staff', 'csv', STAFF_CSV);
      await pasteImport(page, 'staff', 'csv', 'id,name,score\n1,X,1.5\n2,Y,abc');
      await pasteImport(page, 'nums', 'json', '[{"id": 1, "v": 2}, {"id": 2, "v": "x"}]');
      assert.deepEqual(await page.evaluate(() => window.__toasts), [
        "Imported 5 rows into 'staff'.",
        "Could not create 'staff' in the engine: Constraint violation: staff.score: Cannot convert text 'abc' to REAL",
        "Could not create 'nums' in the engine: Constraint violation: nums.v: Cannot convert text 'x' to INTEGER",
      ]);
      assert.deepEqual((await ask('production.quorv', 'SELECT id, name FROM staff WHERE score IS NULL')).rows, [{ id: 2, name: 'Bob' }]);
      assert.deepEqual((await ask('production.quorv', 'SELECT COUNT(*) AS n FROM staff')).rows, [{ n: 5 }]);
      assert.equal((await ask('production.quorv', 'SELECT * FROM nums')).error, "Table 'nums' does not exist");
      // A database made in the page is the service's database of that name.
      await page.getByRole('button', { name: 'New database' }).click();
      await page.getByLabel('Database Filename:').fill('shop');
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.getByTestId('active-db').getByText('shop.quorv').waitFor();
      await pasteImport(page, 'staff', 'csv', 'id,name\n9,Zed');
      await page.getByTestId('engine-table-list').locator('[data-table="staff"]').waitFor();
      assert.deepEqual((await ask('shop.quorv', 'SELECT * FROM staff')).rows, [{ id: 9, name: 'Zed' }]);
      assert.deepEqual((await ask('production.quorv', 'SELECT COUNT(*) AS n FROM staff')).rows, [{ n: 5 }]);
    } finally {
      await b.close();
    }
  });

  it('a valid dataset takes down the rejection of the one before, and only that alert', async () => {
    const b = await freshBrowser();
    try {
      const page = await openPage(b.context);
      await openForge(page);
      const alert = page.getByTestId('forge-alert');
      const notes = { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('just some notes\n') };
      await page.getByTestId('dataset-file').setInputFiles(notes);
      await alert.getByText('Unsupported dataset format', { exact: false }).waitFor();
      await page.getByTestId('dataset-file').setInputFiles(FIXTURE);
      await page.getByTestId('profile').getByText('contoh sah').waitFor();
      await alert.waitFor({ state: 'detached' });

      // An alert about something else stays when a dataset is accepted after it.
      await page.getByTestId('dataset-file').setInputFiles(notes);
      await alert.getByText('Unsupported dataset format', { exact: false }).waitFor();
      await page.getByRole('checkbox', { name: 'Teacher API', exact: true }).check();
      await page.getByRole('button', { name: 'Uji sambungan' }).click();
      await alert.getByText('API base URL dan model ID diperlukan', { exact: true }).waitFor();
      await page.getByRole('checkbox', { name: 'Teacher API', exact: true }).uncheck();
      await page.getByTestId('dataset-file').setInputFiles(FIXTURE);
      await page.getByTestId('profile').getByText('contoh sah').waitFor();
      assert.equal(await alert.textContent(), 'API base URL dan model ID diperlukan');
    } finally {
      await b.close();
    }
  });

  it('tells the truth in preflight, trains the custom base and hands out the bundle', async () => {
    const b = await freshBrowser();
    try {
      const outside = await guardOutside(b.context, ORIGIN);
      const page = await openPage(b.context);
      await openForge(page);
      await page.getByText('Enjin: quorvel-cpu-ngram').waitFor();
      await page.getByText('Python: -').waitFor();
      await page.getByText('Belum dipasang: huggingface_hub.').waitFor();

      // With no hub here the base that trains offline is chosen, its size shown as cached; a hub
      // base is not cached and cannot start, and the start button says why.
      await page.getByTestId('base-cache').getByText('Offline ready').waitFor();
      assert.equal(await page.getByTestId('base-model').inputValue(), 'quorvel/ngram-base');
      await page.getByTestId('base-cached').getByText('0 bytes dalam cache').waitFor();
      await page.getByTestId('base-model').selectOption('Qwen/Qwen3-0.6B');
      assert.equal(await page.getByTestId('base-cache').textContent(), 'Belum dimuat turun');
      assert.equal(await page.getByTestId('start').isDisabled(), true);
      assert.equal(await page.getByTestId('start-blocker').textContent(), 'Pilih atau import dataset dahulu.');
      await page.getByTestId('base-model').selectOption('__custom__');
      await page.getByTestId('custom-model').fill(' quorvel/ngram-base ');
      await page.getByTestId('base-cache').getByText('Offline ready').waitFor();

      await page.getByTestId('dataset-file').setInputFiles(FIXTURE);
      await page.getByTestId('profile').getByText('contoh sah').waitFor();
      const profile = await page.getByTestId('profile').textContent();
      assert.match(profile, /32 contoh sah/);
      assert.match(profile, /0 output perlu teacher/);

      await page.getByTestId('model-name').fill('Forge E2E');
      await page.getByTestId('learning-rate').fill('0.01');
      await page.getByTestId('start').click();
      await page.getByTestId('run-status').getByText('Sedia diterbitkan').waitFor({ timeout: 120000 });
      assert.match(await page.getByTestId('run-percent').textContent(), /^\d+(\.\d)?%$/);
      assert.match(await page.getByTestId('train-loss').textContent(), /^\d+\.\d{4}$/);
      assert.match(await page.getByTestId('eval-loss').textContent(), /^\d+\.\d{4}$/);
      assert.match(await page.getByTestId('run-logs').textContent(), /\d\d:\d\d:\d\d /);

      // Announced to the module once.
      await page.getByText('Model Forge E2E saved and registered successfully!').waitFor();

      await page.getByTestId('infer-prompt').fill('Apakah fungsi graf dalam QuorvelDB?');
      await page.getByTestId('infer').click();
      await page.getByTestId('infer-result').getByText('Peranti: cpu').waitFor();

      const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('bundle').click()]);
      assert.equal(download.suggestedFilename(), 'forge_e2e.qiv-model.zip');
      const saved = join(trainer.dir, 'bundle.zip');
      await download.saveAs(saved);
      assert.equal(readFileSync(saved).subarray(0, 2).toString(), 'PK');
      execFileSync('unzip', ['-tq', saved]);

      // The registry offers only the bundle for the trained model.
      await page.getByRole('tab', { name: 'Distribution & MoE' }).click();
      const card = page.getByTestId('registry-card').filter({ hasText: 'Forge E2E' });
      await card.waitFor();
      assert.equal(await page.getByTestId('registry-card').count(), 1);
      assert.equal(await card.getByTestId('bundle-download').count(), 1);
      assert.equal(await card.getByTestId('file-download').count(), 0);

      assert.deepEqual(outside.filter((r) => !r.url.startsWith(ORIGIN)), []);
    } finally {
      await b.close();
    }
  });

  it('shows the desktop import only with the shell, sending trimmed values and checking the reply', async () => {
    const plain = await freshBrowser();
    try {
      const page = await openPage(plain.context);
      await openForge(page);
      assert.equal(await page.getByTestId('db-import').count(), 0);
    } finally {
      await plain.close();
    }
    const shell = await freshBrowser();
    try {
      const content = readFileSync(FIXTURE, 'utf8');
      await shell.context.addInitScript((text) => {
        window.__calls = [];
        window.__QUORVEL_IPC__ = {
          invoke: async (command, args) => {
            // The database module opens the window's database and lists its tables as it starts.
            if (command === 'open_database') return 'Connected to QuorvelDB';
            if (command === 'list_tables') return [];
            if (command === 'transaction_open') return false;
            window.__calls.push({ command, args });
            if (window.__calls.length === 1) return { fileName: 'x.jsonl' };
            return {
              fileName: 'quorvel-pairs.jsonl',
              content: text,
              source: { kind: 'quorveldb', databaseName: 'kb.quorv', tableName: 'pairs', rows: 32, exportSha256: 'x' },
            };
          },
        };
      }, content);
      const page = await openPage(shell.context);
      await openForge(page);
      const section = page.getByTestId('db-import');
      await section.locator('input').nth(0).fill('  /data/kb.quorv ');
      await section.locator('input').nth(1).fill('\tpairs  ');
      await section.getByRole('button').click();
      await page.getByTestId('forge-alert').getByText('Dataset gagal disahkan').waitFor();
      await section.getByRole('button').click();
      await page.getByText('Sumber QuorvelDB: kb.quorv / pairs (32 contoh)').waitFor();
      const calls = await page.evaluate(() => window.__calls);
      assert.deepEqual(calls[1], { command: 'forge_export_dataset', args: { databasePath: '/data/kb.quorv', tableName: 'pairs' } });
    } finally {
      await shell.close();
    }
  });

  it('says the backend cannot be reached once the service is stopped, and says it again for each import', async () => {
    const b = await freshBrowser();
    try {
      const content = readFileSync(FIXTURE, 'utf8');
      await b.context.addInitScript((text) => {
        window.__QUORVEL_IPC__ = {
          invoke: async (command) => {
            if (command === 'open_database') return 'Connected to QuorvelDB';
            if (command === 'list_tables') return [];
            return { fileName: 'quorvel-pairs.jsonl', content: text, source: { kind: 'quorveldb', databaseName: 'kb.quorv', tableName: 'pairs', rows: 32 } };
          },
        };
      }, content);
      const page = await openPage(b.context);
      await openForge(page);
      await trainer.stop();
      await page.getByRole('button', { name: 'Semak semula enjin' }).click();
      await page.getByTestId('forge-alert').getByText('Backend latihan tidak dapat dicapai').waitFor();
      await page.getByText('Preflight diperlukan').waitFor();

      // The page-wide alert already says it; the import click says it beside its button, in the
      // theme's error colour, in both themes.
      const section = page.getByTestId('db-import');
      await section.locator('input').nth(0).fill('/data/kb.quorv');
      await section.locator('input').nth(1).fill('pairs');
      const failure = page.getByTestId('db-import-failure');
      const colours = () =>
        failure.evaluate((el) => ({
          text: getComputedStyle(el).color,
          bad: (() => {
            const probe = document.createElement('span');
            probe.style.color = 'var(--bad)';
            document.body.append(probe);
            const c = getComputedStyle(probe).color;
            probe.remove();
            return c;
          })(),
          body: getComputedStyle(document.body).color,
        }));
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') await page.getByRole('button', { name: 'Switch to light theme' }).click();
        const before = (await failure.count()) ? Number(await failure.getAttribute('data-seq')) : 0;
        await section.getByRole('button').click();
        await page.waitForFunction((n) => Number(document.querySelector('[data-testid="db-import-failure"]')?.dataset.seq) > n, before);
        assert.equal(await failure.textContent(), 'Import daripada QuorvelDB gagal: Backend latihan tidak dapat dicapai');
        const c = await colours();
        assert.equal(c.text, c.bad, `${theme}: the failure is drawn in the error colour`);
        assert.notEqual(c.text, c.body, `${theme}: the failure does not look like plain text`);
      }
    } finally {
      await b.close();
    }
  });
});
