import { describe, expect, it } from 'vitest';
import { resultDownloadToast } from '../views/db/logic/downloads';
import {
  appendIfMissing,
  createDatabase,
  deleteAllQuestion,
  downloadPlace,
  exportToast,
  importedRowsToast,
  newStarterTable,
  replaceOrAppend,
  sampleToast,
  schemasToast,
  scriptToast,
  studioImportToast,
  vaultClearedToast,
  type DeleteAllScope,
} from './operations';
import { parseSystemSpecs, mergeModels } from '../frame/AiGuru';
import type { StudioTable } from '../types';

const t = (name: string, rowCount = 0): StudioTable => ({ id: name, name, kind: 'table', columns: [], rowCount, sizeBytes: 0, description: '' });

describe('database and table operations', () => {
  it('creates and activates a database, or only lists it when a passphrase is typed', () => {
    expect(createDatabase(' My Vault ', '', ['production.quorv'])).toEqual({
      name: 'my_vault.quorv',
      vaults: ['production.quorv', 'my_vault.quorv'],
      activate: true,
      toast: "Created 'my_vault.quorv'. Run CREATE TABLE or import a file to add data.",
    });
    expect(createDatabase('secret', 'pw', ['secret.quorv'])).toEqual({
      name: 'secret.quorv',
      vaults: ['secret.quorv'],
      activate: false,
      toast: 'Encryption is only available in the native engine. Use: quorvel init secret.quorv --password',
    });
    expect(createDatabase('  ', '', [])).toBeNull();
  });

  it('makes the starter table', () => {
    const s = newStarterTable('Audit Log')!;
    expect(s.schema).toMatchObject({ name: 'audit_log', rowCount: 0, sizeBytes: 4096, description: "Custom table 'audit_log' created in QuorvelDB vault" });
    expect(s.schema.columns.map((c) => [c.name, c.type, c.primaryKey, c.nullable, c.indexed])).toEqual([
      ['id', 'INTEGER', true, false, true],
      ['title', 'TEXT', false, false, false],
      ['created_at', 'TEXT', false, false, false],
    ]);
    expect(s.toast).toBe("Table 'audit_log' created with 3 starter columns. Edit the schema with CREATE / ALTER in the SQL Workbench.");
  });

  it('replaces a listed table of the same name, but a statement-made table only joins when new', () => {
    const list = [t('A', 1), t('b')];
    expect(replaceOrAppend(list, t('a', 9)).map((x) => [x.name, x.rowCount])).toEqual([
      ['a', 9],
      ['b', 0],
    ]);
    expect(appendIfMissing(list, t('a', 9))).toBe(list);
    expect(appendIfMissing(list, t('c')).map((x) => x.name)).toEqual(['A', 'b', 'c']);
  });

  it('groups numbers in toasts with commas', () => {
    expect(importedRowsToast(1234567, 'big')).toBe("Imported 1,234,567 rows into 'big'.");
    expect([scriptToast(1), scriptToast(2), scriptToast(5, 2)]).toEqual(['Ran 1 SQL statement.', 'Ran 2 SQL statements.', 'Ran 5 SQL statements; 2 failed.']);
    expect(exportToast(12345, 'p.quorvstudio.json', 2_600_000)).toBe(
      'Exported 12,345 rows to Studio JSON file p.quorvstudio.json (2,539 KB). This is not a native .quorv database file.',
    );
    expect(studioImportToast(2, 1000, 'x.quorvstudio.json')).toBe("Imported 2 tables (1,000 rows) from 'x.quorvstudio.json'.");
  });

  // One of a thing is never "1 rows"; none of it is plural.
  it.each([
    ['an import of one row', importedRowsToast(1, 'p'), "Imported 1 row into 'p'."],
    ['an import of none', importedRowsToast(0, 'p'), "Imported 0 rows into 'p'."],
    ['a replaced table of one row', importedRowsToast(2, 'p', 1), "Imported 2 rows into 'p'; replaced table 'p', which held 1 row."],
    ['one schema', schemasToast(1), 'Reloaded 1 table schema from JSON.'],
    ['many schemas', schemasToast(1200), 'Reloaded 1,200 table schemas from JSON.'],
    ['an export of one row', exportToast(1, 'p.quorvstudio.json', 97), 'Exported 1 row to Studio JSON file p.quorvstudio.json (97 bytes). This is not a native .quorv database file.'],
    ['an export just under 1 KB', exportToast(2, 'p.quorvstudio.json', 1023), 'Exported 2 rows to Studio JSON file p.quorvstudio.json (1,023 bytes). This is not a native .quorv database file.'],
    ['an export of 1 KB', exportToast(2, 'p.quorvstudio.json', 1024), 'Exported 2 rows to Studio JSON file p.quorvstudio.json (1 KB). This is not a native .quorv database file.'],
    ['a download of one byte', resultDownloadToast('r.json', 1, false, false).split(' Your')[0], 'Saved the result as JSON file r.json (1 byte).'],
    ['a studio import of one of each', studioImportToast(1, 1, 'x.json'), "Imported 1 table (1 row) from 'x.json'."],
    ['the samples', sampleToast(5, 1), 'Sample data loaded: 5 tables, 1 document.'],
    ['many samples', sampleToast(1, 12500), 'Sample data loaded: 1 table, 12,500 documents.'],
    ['deleting one table', vaultClearedToast({ pageTables: 1, engine: { db: 'a.quorv', tables: 1 } }), "Vault cleared. Removed 1 table from the page's list; kept the engine's 1 table in a.quorv, rows and all."],
  ])('counts with their noun: %s', (_name, text, expected) => {
    expect(text).toBe(expected);
  });
});

describe('delete all tables', () => {
  const tail = ' The five sample tables come back with "Load sample data" or a reload. This cannot be undone.';
  it.each<[string, DeleteAllScope, string, string]>([
    [
      'page tables only',
      { pageTables: 7, engine: null },
      'Delete all tables in this vault? This removes the 7 tables listed in the side panel and the rows this page stored for them. Kept: the graph and vector collections (Graph Visualizer, Vector Explorer).' + tail,
      "Vault cleared. Removed 7 tables from the page's list.",
    ],
    [
      'an engine with tables',
      { pageTables: 5, engine: { db: 'production.quorv', tables: 3 } },
      "Delete all tables in this vault? This removes the 5 page tables (not in the engine) and the rows this page stored for them. Kept: the engine's 3 tables in production.quorv, rows and all (drop one with DROP TABLE in the SQL Workbench), and the graph and vector collections (Graph Visualizer, Vector Explorer)." + tail,
      "Vault cleared. Removed 5 tables from the page's list; kept the engine's 3 tables in production.quorv, rows and all.",
    ],
    [
      'one page table, an engine with one table',
      { pageTables: 1, engine: { db: '/home/ann/notes.quorv', tables: 1 } },
      "Delete all tables in this vault? This removes the 1 page table (not in the engine) and the rows this page stored for them. Kept: the engine's 1 table in /home/ann/notes.quorv, rows and all (drop one with DROP TABLE in the SQL Workbench), and the graph and vector collections (Graph Visualizer, Vector Explorer)." + tail,
      "Vault cleared. Removed 1 table from the page's list; kept the engine's 1 table in /home/ann/notes.quorv, rows and all.",
    ],
    [
      'nothing listed, an empty engine database',
      { pageTables: 0, engine: { db: ':memory:', tables: 0 } },
      "Delete all tables in this vault? No page tables are listed, so none is removed. Kept: the engine's database :memory:, which has no tables, and the graph and vector collections (Graph Visualizer, Vector Explorer)." + tail,
      "Vault cleared. Removed 0 tables from the page's list; kept the engine's database :memory:, which has no tables.",
    ],
  ])('says what goes and what stays: %s', (_what, scope, question, toast) => {
    expect(deleteAllQuestion(scope)).toBe(question);
    expect(vaultClearedToast(scope)).toBe(toast);
  });
});

describe('export toast', () => {
  it('says where the file went, in the window and in a browser', () => {
    expect(exportToast(3, 'p.quorvstudio.json', 2048, downloadPlace(true))).toBe(
      'Exported 3 rows to Studio JSON file p.quorvstudio.json (2 KB). This is not a native .quorv database file. ' +
        'Saved in your download folder (the XDG download directory, else ~/Downloads); a name already taken there gets a number added, e.g. "name (1).json".',
    );
    expect(exportToast(3, 'p.quorvstudio.json', 2048, downloadPlace(false))).toMatch(/file\. Your browser saved it as a download: its download list shows the folder\.$/);
  });
});

describe('AI frame helpers', () => {
  it.each([
    [{ totalRamGb: 32, cpuCores: 8, isOllamaRunning: true }, { cores: '8', ram: '32 GB', isOllamaRunning: true }],
    [{ cpuCores: 'x' }, { cores: '--', ram: '--', isOllamaRunning: false }],
    [[], null],
    [null, null],
  ])('reads the system answer %j', (body, specs) => {
    expect(parseSystemSpecs(body)).toEqual(specs);
  });

  it('adds trained models once by id', () => {
    const merged = mergeModels([{ id: 'a', name: 'A' }], [{ id: 'a', name: 'again' }, { id: 'b' }, { name: 'no id' }, 7]);
    expect(merged).toEqual([
      { id: 'a', name: 'A' },
      { id: 'b', name: 'b' },
    ]);
  });
});
