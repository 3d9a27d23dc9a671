// An import owns its database until it ends, in Debian's chromium on the engine module and on the
// local service. The chosen file is fed to the page by the test: its pieces after the first wait
// until the test lets them through, so the import is surely running while the test acts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { csvEndingWith, DEMO_HOST, engineModuleRuns, feedFilesByHand, freshBrowser, recordToasts, runAndRead, startAssetServer, startTrainer } from './harness.mjs';

const PIECE = 128 * 1024;
let assets;
let dir;
before(async () => {
  assets = await startAssetServer({ policy: false });
  dir = mkdtempSync(join(tmpdir(), 'quorvel-owned-'));
});
after(() => {
  assets?.stop();
  rmSync(dir, { recursive: true, force: true });
});

async function ownedImport(page, engine, switchTo) {
  const text = csvEndingWith(12000, 7);
  const size = Buffer.byteLength(text);
  assert.ok(size > 2 * PIECE);
  const file = join(dir, `held_${engine}.csv`);
  writeFileSync(file, text);
  await runAndRead(page, 'CREATE TABLE before_import (id INTEGER PRIMARY KEY)');
  await page.getByTestId('import-file').setInputFiles(file);

  const share = Math.floor((PIECE / size) * 100);
  const bar = page.getByRole('progressbar');
  await page
    .waitForFunction((s) => document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') === String(s), share)
    .catch(async (e) => {
      const seen = await page.evaluate(() => ({ now: document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'), toasts: window.__toasts }));
      throw new Error(`${engine}: the bar never showed ${share}%: ${JSON.stringify(seen)} (${e.message})`);
    });
  assert.equal(await bar.getAttribute('aria-valuetext'), `${share}% of the file read`, engine);

  const refusal = `An import into 'held_${engine}' is running (${share}% read)`;
  const wrote = await runAndRead(page, 'CREATE TABLE keepme (id INTEGER PRIMARY KEY)');
  assert.ok(wrote.status.startsWith(`Statement failed: ${refusal}`), `${engine}: ${wrote.status}`);

  const toastsBefore = await page.evaluate(() => window.__toasts.length);
  await page.getByLabel('Active database').selectOption(switchTo);
  await page.waitForFunction((n) => window.__toasts.length > n, toastsBefore);
  assert.ok((await page.evaluate(() => window.__toasts.at(-1))).startsWith(refusal), engine);
  assert.notEqual(await page.getByLabel('Active database').inputValue(), switchTo, engine);

  await page.evaluate(() => window.__feed());
  await bar.waitFor({ state: 'detached', timeout: 60000 });
  await page.waitForFunction(() => window.__toasts.some((t) => t.startsWith("Could not create 'held_")), null, { timeout: 60000 });

  // The refused import is rolled back alone; statements after it run and stay.
  assert.match((await runAndRead(page, `SELECT COUNT(*) AS n FROM held_${engine}`)).status, /^Statement failed: .*does not exist/, engine);
  assert.deepEqual((await runAndRead(page, 'SELECT COUNT(*) AS n FROM before_import')).cells, ['0'], engine);
  await runAndRead(page, 'CREATE TABLE keepme (id INTEGER PRIMARY KEY)');
  await runAndRead(page, 'INSERT INTO keepme (id) VALUES (1)');
  assert.deepEqual((await runAndRead(page, 'SELECT COUNT(*) AS n FROM keepme')).cells, ['1'], engine);
}

// A page on the engine module whose file choices are fed by hand; null where the module cannot run.
async function modulePage(t) {
  if (!(await engineModuleRuns(t, { servicePortFree: false }))) return null;
  const b = await freshBrowser();
  await recordToasts(b.context);
  await feedFilesByHand(b.context);
  const page = await b.context.newPage();
  await page.goto(`http://${DEMO_HOST}:${assets.port}/`);
  await page.locator('.db-studio[data-ready="true"]').waitFor();
  return { b, page };
}

describe('an import owns its database until it ends', () => {
  it('engine module: progress, refused statements and switch, rolled back alone', async (t) => {
    const opened = await modulePage(t);
    if (!opened) return;
    const { b, page } = opened;
    try {
      await ownedImport(page, 'module', 'research_data.quorv');
    } finally {
      await b.close();
    }
  });

  // The side panel is narrow: a long table name is cut short on the label's one line, and the
  // bar's track keeps its whole place in the bar's fixed box.
  it('a long table name leaves the track whole in its box', async (t) => {
    const opened = await modulePage(t);
    if (!opened) return;
    const { b, page } = opened;
    try {
      const name = `held_${'quarterly_sales_by_region_'.repeat(3)}2026`;
      const file = join(dir, `${name}.csv`);
      writeFileSync(file, csvEndingWith(12000, 12000));
      await page.getByTestId('import-file').setInputFiles(file);
      await page.getByRole('progressbar').waitFor();
      const box = await page.evaluate(() => {
        const rect = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
        };
        return { bar: rect('[data-testid="import-progress"]'), label: rect('.import-progress-label'), track: rect('[role="progressbar"]'), share: rect('.import-progress-share') };
      });
      assert.ok(box.track.height >= 8 && box.track.bottom <= box.bar.bottom + 0.5 && box.track.top >= box.label.bottom, JSON.stringify(box));
      assert.ok(box.label.height <= 20, `the label took more than a line: ${JSON.stringify(box)}`);
      assert.ok(box.share.right <= box.bar.right + 0.5, `the share is cut off: ${JSON.stringify(box)}`);
      assert.match(await page.getByTestId('import-progress').textContent(), new RegExp(`^Importing into '${name}': \\d+% of the file read$`));
      await page.evaluate(() => window.__feed());
      await page.getByRole('progressbar').waitFor({ state: 'detached', timeout: 60000 });
      await page.waitForFunction((n) => window.__toasts.some((t) => t.startsWith(`Imported 12,000 rows into '${n}'`)), name, { timeout: 60000 });
    } finally {
      await b.close();
    }
  });

  it('local service: progress, refused statements and switch, rolled back alone', async () => {
    const service = await startTrainer();
    const b = await freshBrowser();
    try {
      await recordToasts(b.context);
      await feedFilesByHand(b.context);
      const page = await b.context.newPage();
      await page.goto('http://127.0.0.1:3020/');
      await page.locator('.db-studio[data-ready="true"]').waitFor();
      await ownedImport(page, 'service', 'research_data.quorv');
    } finally {
      await b.close();
      await service.stop();
    }
  });
});
