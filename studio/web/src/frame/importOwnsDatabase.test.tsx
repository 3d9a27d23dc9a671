import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { flush, reactHostPerTest, typeInto } from './testHost';
import { resetDesktopDatabaseForTests } from '../backend/desktopDb';
import { resetImportLeaseForTests } from '../backend/importLease';
import { PIECE_BYTES } from '../data/csvImport';
import type { EngineModule, QuorvelWasmObject } from '../engine/wasmEngine';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');

// The window's commands over real engine databases (the module built into build/wasm), one per
// path and kept across opens as a file would be; opening another closes the open one, which drops
// its open transaction. A statement the test marks is held until the test lets it go, so the
// import is surely still running while the test looks and acts.
const buildDir = resolve(process.cwd(), '../../build/wasm');
let mod: EngineModule;

beforeAll(async () => {
  const g = globalThis as Record<string, unknown>;
  g.require ??= createRequire(import.meta.url);
  g.__dirname ??= buildDir;
  // @ts-expect-error the generated script has no type declarations
  mod = (await import('../../../../build/wasm/quorvel_wasm.js')) as unknown as EngineModule;
  await mod.default(readFileSync(resolve(buildDir, 'quorvel_wasm_bg.wasm')));
});

const REPLACED = 'The database this statement was meant for is no longer open: another one took its place, so the statement was not run.';
const HELD_MARK = 'held_here';

class FakeWindow {
  files = new Map<string, QuorvelWasmObject>();
  open: QuorvelWasmObject | null = null;
  generation = 0;
  sent: Array<{ command: string; sql?: string; path?: string }> = [];
  private release: (() => void) | null = null;
  reached = false;

  database(path: string): QuorvelWasmObject {
    let db = this.files.get(path);
    if (!db) this.files.set(path, (db = new mod.QuorvelWasm()));
    return db;
  }
  openDatabase(path: string): void {
    if (this.open) {
      try {
        this.open.execute('ROLLBACK');
      } catch {
        // no transaction was open
      }
    }
    this.open = this.database(path);
    this.generation += 1;
  }
  run(sql: string, generation: unknown): { rows?: string; affected?: number } {
    if (!this.open) throw new Error('No database opened. Open a database first.');
    if (generation !== undefined && generation !== String(this.generation)) throw new Error(REPLACED);
    const query = mod.QuorvelWasm.is_query ? mod.QuorvelWasm.is_query(sql) : /^\s*(SELECT|WITH)/i.test(sql);
    return query ? { rows: this.open.query_json(sql) } : { affected: this.open.execute(sql) };
  }
  letGo(): void {
    this.release?.();
  }
  count(path: string, table: string): number | string {
    try {
      return JSON.parse(this.database(path).query_json(`SELECT COUNT(*) AS n FROM ${table}`))[0].values[0].Integer;
    } catch (e) {
      return (e as Error).message;
    }
  }
  readonly ipc = {
    invoke: async (command: string, args: Record<string, unknown> = {}): Promise<unknown> => {
      this.sent.push({ command, sql: args.sql as string | undefined, path: args.path as string | undefined });
      if (typeof args.sql === 'string' && args.sql.includes(HELD_MARK) && !this.reached) {
        this.reached = true;
        await new Promise<void>((r) => (this.release = r));
      }
      switch (command) {
        case 'open_database':
          this.openDatabase(String(args.path));
          return 'Connected to QuorvelDB';
        case 'database_generation':
          return this.generation;
        case 'list_tables':
          return this.open ? JSON.parse((this.open as unknown as { schema_json: () => string }).schema_json()) : [];
        case 'execute_sql': {
          const r = this.run(String(args.sql), args.generation);
          return r.rows ?? JSON.stringify({ status: 'success', affected_rows: r.affected });
        }
        case 'run_sql_held': {
          const r = this.run(String(args.sql), args.generation);
          return r.rows !== undefined ? { answer: r.rows } : { status: 'success', affected_rows: r.affected };
        }
        default:
          throw new Error(`Command ${command} not found`);
      }
    },
  };
}

const view = reactHostPerTest();
let win: FakeWindow;
let toasts: string[];

beforeEach(() => {
  localStorage.clear();
  resetDesktopDatabaseForTests();
  resetImportLeaseForTests();
  win = new FakeWindow();
  toasts = [];
  vi.stubGlobal('__QUORVEL_IPC__', win.ipc);
  vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('offline'); }));
});
afterEach(() => {
  win.letGo();
  vi.unstubAllGlobals();
});

const button = (text: string) => [...view.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
const statusLine = () => view.host.querySelector('[data-testid="status-line"]')?.textContent ?? '';
const toastNow = () => view.host.querySelector('.toast')?.textContent ?? '';
const progressBar = () => view.host.querySelector('[role="progressbar"]');
const sentSql = () => win.sent.filter((s) => s.sql !== undefined).map((s) => s.sql!);

async function showStudio() {
  await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
  await flush();
  // Every toast as it shows.
  new MutationObserver(() => {
    const t = toastNow();
    if (t && toasts.at(-1) !== t) toasts.push(t);
  }).observe(view.host, { subtree: true, childList: true, characterData: true });
}

async function runInEditor(sql: string) {
  await act(async () => {
    const editor = view.host.querySelector('textarea[aria-label="SQL editor"]') as HTMLTextAreaElement;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(editor, sql);
    editor.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => button('Run Query').click());
  await flush();
}

// A CSV of `rows` rows over three pieces or so; the first data row carries the mark that holds
// the import's first INSERT, and `lastId` is the last row's key (a taken one makes the engine
// refuse the import at its end).
function csvFile(name: string, rows: number, lastId: number): File {
  const lines = ['id,label,score'];
  for (let i = 1; i < rows; i++) lines.push(`${i},${i === 1 ? HELD_MARK : `row number ${i} of the file`},${i % 100}.5`);
  lines.push(`${lastId},last,1.5`);
  return new File([`${lines.join('\n')}\n`], name, { type: 'text/csv' });
}

async function chooseFile(file: File) {
  const input = view.host.querySelector('[data-testid="import-file"]') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  await act(async () => void input.dispatchEvent(new Event('change', { bubbles: true })));
}

async function until(done: () => boolean) {
  for (let i = 0; i < 2000 && !done(); i++) await act(async () => void (await new Promise((r) => setTimeout(r, 5))));
  expect(done()).toBe(true);
}

describe('an import owns its database until it ends', () => {
  it('refuses every other writer meanwhile, shows its share read, and a refused import rolls back alone', async () => {
    await showStudio();
    await runInEditor('CREATE TABLE before_import (id INTEGER PRIMARY KEY)');
    expect(statusLine()).toMatch(/^Query finished/);

    const file = csvFile('big.csv', 8000, 7); // id 7 again at the end: the engine refuses it
    expect(file.size).toBeGreaterThan(2 * PIECE_BYTES);
    await chooseFile(file);
    await until(() => win.reached);
    await flush();

    // The first piece was read when its rows went out: the bar comes to say that share, and only
    // that (it is redrawn at most once a second).
    const share = Math.floor((PIECE_BYTES / file.size) * 100);
    await until(() => progressBar()?.getAttribute('aria-valuenow') === String(share));
    const bar = progressBar();
    expect(bar?.getAttribute('aria-valuenow')).toBe(String(share));
    expect(bar?.getAttribute('aria-valuetext')).toBe(`${share}% of the file read`);
    expect(view.host.querySelector('[data-testid="import-progress"]')?.textContent).toContain(`Importing into 'big': ${share}% of the file read`);

    // Workbench statements, New table, Paste, another import, Export, Delete all and a switch of
    // database are all refused with the import's text; none reaches the window.
    const sentBefore = win.sent.length;
    const refusal = `An import into 'big' is running (${share}% read)`;
    await runInEditor("CREATE TABLE keepme (id INTEGER PRIMARY KEY); INSERT INTO keepme (id) VALUES (1)");
    expect(statusLine()).toContain(`Statement failed: ${refusal}`);
    await runInEditor('SELECT * FROM before_import');
    expect(statusLine()).toContain(refusal);

    const attempts: Array<[string, () => Promise<void>]> = [
      ['New table', async () => {
        await act(async () => button('New table').click());
        await act(async () => typeInto(view.host.querySelector('input[aria-label="Table Name:"]'), 'starter'));
        await act(async () => button('Create').click());
      }],
      ['Paste', async () => {
        await act(async () => button('Paste').click());
        await act(async () => {
          const pasted = view.host.querySelector('textarea[aria-label="Pasted data"]') as HTMLTextAreaElement;
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(pasted, 'a,b\n1,2\n');
          pasted.dispatchEvent(new Event('input', { bubbles: true }));
        });
        await act(async () => [...view.host.querySelectorAll('form button')].find((b) => b.textContent === 'Import')!.dispatchEvent(new MouseEvent('click', { bubbles: true })));
      }],
      ['another import', () => chooseFile(csvFile('second.csv', 3, 2))],
      ['Export', async () => act(async () => button('Export').click())],
      ['Delete all', async () => act(async () => (view.host.querySelector('button[aria-label="Delete all tables"]') as HTMLButtonElement).click())],
      ['New database', async () => {
        await act(async () => button('New database').click());
        await act(async () => typeInto(view.host.querySelector('input[aria-label="Database Filename:"]'), 'other.quorv'));
        await act(async () => button('Open or create').click());
      }],
      ['the database picker', async () => {
        const picker = view.host.querySelector('select[aria-label="Active database"]') as HTMLSelectElement;
        await act(async () => {
          picker.value = 'production.quorv';
          picker.dispatchEvent(new Event('change', { bubbles: true }));
        });
      }],
    ];
    for (const [what, attempt] of attempts) {
      toasts.length = 0;
      await attempt();
      await flush();
      expect(toasts.some((t) => t.startsWith(refusal)), `${what}: ${JSON.stringify(toasts)}`).toBe(true);
    }
    expect(view.host.querySelector('[role="alertdialog"]')).toBeNull();
    expect(win.sent.slice(sentBefore)).toEqual([]);

    // The engine refuses the last row: the import is rolled back, and only the import.
    toasts.length = 0;
    win.letGo();
    await until(() => progressBar() === null);
    await flush();
    expect(toasts.some((t) => t.startsWith("Could not create 'big' in the engine: "))).toBe(true);
    expect(win.count(':memory:', 'big')).toMatch(/does not exist/);
    expect(win.count(':memory:', 'before_import')).toBe(0);

    // Once it ended, the same statements run and stay.
    await runInEditor('CREATE TABLE keepme (id INTEGER PRIMARY KEY)');
    await runInEditor('INSERT INTO keepme (id) VALUES (1)');
    expect(statusLine()).toMatch(/^Query finished/);
    expect(win.count(':memory:', 'keepme')).toBe(1);
  });

  it('sends no statement of the import into a database opened while it ran', async () => {
    await showStudio();
    // The other file has a table of the import's name, as in the field report.
    win.database('/data/other.quorv').execute('CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, score REAL)');

    const file = csvFile('big.csv', 3000, 99999);
    await chooseFile(file);
    await until(() => win.reached);
    // Another opener than this page (a second window, say) replaces the database meanwhile.
    win.openDatabase('/data/other.quorv');
    toasts.length = 0;
    win.letGo();
    await until(() => progressBar() === null);
    await flush();

    expect(toasts.some((t) => t === `Could not create 'big' in the engine: ${REPLACED}`), JSON.stringify(toasts)).toBe(true);
    expect(win.count('/data/other.quorv', 'big')).toBe(0);
    // Not a row went anywhere after the switch: the import's statements after it were refused.
    const inserts = sentSql().filter((s) => s.startsWith('INSERT INTO big'));
    expect(inserts).toHaveLength(1);
    // And the first database kept nothing of it: its transaction went with it.
    expect(win.count(':memory:', 'big')).toMatch(/does not exist/);
  });

  it('imports a file whose rows are all read as 100% and then lets statements through', async () => {
    await showStudio();
    await chooseFile(csvFile('small.csv', 5, 5));
    await until(() => win.reached);
    await until(() => progressBar()?.getAttribute('aria-valuenow') === '100');
    win.letGo();
    await until(() => progressBar() === null);
    await flush();
    expect(toasts).toContain("Imported 5 rows into 'small'.");
    expect(win.count(':memory:', 'small')).toBe(5);
    await runInEditor('SELECT COUNT(*) AS n FROM small');
    expect(statusLine()).toMatch(/^Query finished\. 1 row returned/);
  });
});
