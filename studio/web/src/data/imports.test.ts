import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import {
  importJson,
  importKindOf,
  MAX_IMPORT_BYTES,
  readStudioExport,
  readWindowTool,
  refuseImportFile,
  splitSqlScript,
  studioExportByContent,
  tableNameOfFile,
  writeStudioExport,
} from './imports';
import { exportFileName, normalizeDatabaseName, normalizeTableName } from './names';
import type { Row, StudioTable } from '../types';
import { bareRow } from './storage';

const schema = (name: string): StudioTable => ({
  id: name,
  name,
  kind: 'table',
  columns: [{ name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true }],
  rowCount: 0,
  sizeBytes: 4096,
  description: '',
});

describe('file gate and dispatch', () => {
  it('admits exactly 50 MiB and refuses one byte more', () => {
    expect(refuseImportFile('big.csv', MAX_IMPORT_BYTES)).toBeNull();
    expect(refuseImportFile('big.csv', MAX_IMPORT_BYTES + 1)).toBe(
      "'big.csv' is 50.0 MB — too large for in-browser parsing. Import big files with the native CLI: quorvel import csv <file.csv> --table <table> --db <database.quorv>",
    );
  });

  // In the window the file is sent to the quorvel tool beside it, named with its path, for the
  // database the window has open (which it holds: another one is opened first), by the full path
  // the window gives, quoted for a shell; an encrypted one with --password (the tool asks).
  const TOO_BIG = "'Big Sales.csv' is 100.0 MB — too large to import in the window (at most 50 MB). Import it with ";
  const HELD = ', after opening another database here (the window holds this one)';
  it.each([
    [
      { tool: '/opt/quorvel/bin/quorvel', database: '/home/ann/My Data/ledger.quorv', encrypted: false },
      `the quorvel tool at /opt/quorvel/bin/quorvel${HELD}: /opt/quorvel/bin/quorvel import csv <path of Big Sales.csv> --table big_sales --db '/home/ann/My Data/ledger.quorv'`,
    ],
    [
      { tool: "/opt/Ann's tools/quorvel", database: "/home/ann/.local/share/quorvel-studio/databases/c.quorv", encrypted: true },
      `the quorvel tool at /opt/Ann's tools/quorvel${HELD}; the database is encrypted, so the tool asks for its passphrase: '/opt/Ann'\\''s tools/quorvel' import csv <path of Big Sales.csv> --table big_sales --db /home/ann/.local/share/quorvel-studio/databases/c.quorv --password`,
    ],
    [
      { tool: '/usr/bin/quorvel', database: "/srv/it's $HOME `x` \\ \"q\" данные.quorv", encrypted: false },
      `the quorvel tool at /usr/bin/quorvel${HELD}: /usr/bin/quorvel import csv <path of Big Sales.csv> --table big_sales --db '/srv/it'\\''s $HOME \`x\` \\ "q" данные.quorv'`,
    ],
    [
      { tool: '', database: ':memory:', encrypted: false },
      'the quorvel tool (built and installed beside quorvel-studio): quorvel import csv <path of Big Sales.csv> --table big_sales --db <database.quorv>',
    ],
    [
      { tool: '', database: '', encrypted: true },
      'the quorvel tool (built and installed beside quorvel-studio): quorvel import csv <path of Big Sales.csv> --table big_sales --db <database.quorv>',
    ],
  ])('in the window, a file too big names the quorvel tool and the open database (%j)', (window, text) => {
    expect(refuseImportFile('Big Sales.csv', 100 * 1048576, window)).toBe(TOO_BIG + text);
    expect(refuseImportFile('Big Sales.csv', MAX_IMPORT_BYTES, window)).toBeNull();
  });

  // What a POSIX shell makes of the command's tool and --db words is the paths themselves.
  it.each([
    "/home/ann/My Data/it's here.quorv",
    '/tmp/$(touch pwned)/`id`/a;b|c&d>e<f*?[x]~{y}.quorv',
    '/tmp/back\\slash "double" данные\ttab\nline.quorv',
    '/tmp/-dash/!bang#hash=eq%pct.quorv',
  ])('a shell reads the command words as the paths they name: %s', (path) => {
    const text = refuseImportFile('big.csv', MAX_IMPORT_BYTES + 1, { tool: `${path}.bin/quorvel`, database: path, encrypted: true })!;
    const command = text.slice(text.indexOf(': ', text.indexOf('asks for its passphrase')) + 2);
    const [tool, rest] = command.split(' import csv <path of big.csv> --table big --db ');
    expect(rest.endsWith(' --password')).toBe(true);
    const words = execFileSync('/bin/sh', ['-c', `printf '%s\\0' ${tool} ${rest}`], { encoding: 'utf8' }).split('\0');
    expect(words).toEqual([`${path}.bin/quorvel`, path, '--password', '']);
  });

  it("reads the window's quorvel_tool reply, leaving out what it does not say", () => {
    expect(readWindowTool({ tool: '/usr/bin/quorvel', database: '/data/c.quorv', encrypted: true })).toEqual({ tool: '/usr/bin/quorvel', database: '/data/c.quorv', encrypted: true });
    for (const reply of [null, '/usr/bin/quorvel', { tool: 7, database: null, encrypted: 'yes' }]) {
      expect(readWindowTool(reply)).toEqual({ tool: '', database: '', encrypted: false });
    }
  });

  it('refuses native database files whatever their case', () => {
    for (const name of ['prod.quorv', 'PROD.QUORV']) {
      expect(refuseImportFile(name, 10)).toBe(
        'Native .quorv database files cannot be opened in this browser demo. Use the native CLI or local server.',
      );
    }
    expect(refuseImportFile('prod.quorv.csv', 10)).toBeNull();
  });

  it.each([
    ['vault.quorvstudio.json', 'studio'],
    ['VAULT.QuorvStudio.JSON', 'studio'],
    ['rows.json', 'json'],
    ['script.SQL', 'sql'],
    ['data.csv', 'csv'],
    ['notes.txt', 'csv'],
    ['noext', 'csv'],
  ])('%s imports as %s', (name, kind) => {
    expect(importKindOf(name)).toBe(kind);
  });

  it('names the table after the file without its last extension', () => {
    expect([tableNameOfFile('sales.2024.csv'), tableNameOfFile('plain'), tableNameOfFile('.hidden')]).toEqual(['sales.2024', 'plain', '.hidden']);
  });

  it('splits SQL scripts at semicolons, dropping empty parts', () => {
    expect(splitSqlScript(' CREATE TABLE a (id INTEGER);;\n INSERT INTO a VALUES (1) ;  ')).toEqual(['CREATE TABLE a (id INTEGER)', 'INSERT INTO a VALUES (1)']);
  });

  it.each([
    ['a ; inside a string', "INSERT INTO t VALUES (1, 'Hello; world'); SELECT 1", ["INSERT INTO t VALUES (1, 'Hello; world')", 'SELECT 1']],
    ['doubled and escaped quotes', "SELECT 'it''s; ok'; SELECT 'a\\'; b'; SELECT 'c\\\\'; SELECT 2", ["SELECT 'it''s; ok'", "SELECT 'a\\'; b'", "SELECT 'c\\\\'", 'SELECT 2']],
    ['a double-quoted text', 'SELECT "x;y" AS v; SELECT 3', ['SELECT "x;y" AS v', 'SELECT 3']],
    ['line comments', '-- make it; now\nCREATE TABLE t (id INTEGER);\nSELECT 1 -- the end;\n', ['CREATE TABLE t (id INTEGER)', 'SELECT 1']],
    ['block comments', '/* a; b */ SELECT 1; /* only a comment; */ ; SELECT/**/2', ['SELECT 1', 'SELECT 2']],
    ['a comment marker inside a string', "SELECT '--;' ; SELECT '/*'; SELECT 4", ["SELECT '--;'", "SELECT '/*'", 'SELECT 4']],
    ['an unclosed string runs to the end', "SELECT 'open; SELECT 5", ["SELECT 'open; SELECT 5"]],
    ['an unclosed block comment runs to the end', 'SELECT 6; /* open; SELECT 7', ['SELECT 6']],
  ])('splits a script with %s as the engine reads it', (_name, text, statements) => {
    expect(splitSqlScript(text)).toEqual(statements);
  });
});

describe('name rules', () => {
  it.each([
    ['My Vault', 'my_vault.quorv'],
    ['  Sales-2024.QUORV ', 'sales-2024.quorv'],
    [' :MEMORY: ', ':memory:'],
    ['a/b:c', 'a_b_c.quorv'],
    ['   ', ''],
  ])('database %j becomes %j', (raw, name) => {
    expect(normalizeDatabaseName(raw)).toBe(name);
  });

  it('normalises table names', () => {
    expect(normalizeTableName(' Sales Data-2 ')).toBe('sales_data_2');
  });

  it.each([
    ['production.quorv', 'production.quorvstudio.json'],
    ['Archive.QUORV', 'Archive.quorvstudio.json'],
    [':memory:', 'memory_.quorvstudio.json'],
    ['my db.v2.quorv', 'my_db_v2.quorvstudio.json'],
    [':', 'database.quorvstudio.json'],
  ])('export of %j is written as %j', (db, file) => {
    expect(exportFileName(db)).toBe(file);
  });
});

describe('JSON import', () => {
  it('turns an array of objects into a table typed from the first object', () => {
    const r = importJson('People', '[{"id":1,"score":2.5,"name":"a"},{"id":2,"name":"b"}]');
    expect(r.kind).toBe('table');
    if (r.kind !== 'table') return;
    expect(r.table.schema.columns.map((c) => `${c.name}:${c.type}`)).toEqual(['id:INTEGER', 'score:REAL', 'name:TEXT']);
    expect(r.table.schema.description).toBe("Imported JSON 'people' (2 rows)");
    expect(r.table.schema.sizeBytes).toBe(4096);
  });

  it('replaces the table list with a schema list only when every element is a schema', () => {
    const ok = importJson('x', JSON.stringify([schema('a'), { name: 'b', kind: 'table', columns: [] }]));
    expect(ok.kind === 'schemas' && ok.tables.map((t) => t.name)).toEqual(['a', 'b']);
    expect(() => importJson('x', JSON.stringify([schema('a'), { kind: 'table' }]))).toThrow('Malformed Studio export schema');
  });

  it.each([['{"a":1}'], ['[]'], ['[1,2]'], ['[{"a":1}, 3]']])('refuses %s', (text) => {
    expect(() => importJson('x', text)).toThrow('Expected a JSON array of objects, e.g. [{...}, {...}]');
  });

  it('keeps "__proto__" and "constructor" as ordinary keys', () => {
    const r = importJson('__proto__', '[{"__proto__":1,"constructor":"c"}]');
    if (r.kind !== 'table') throw new Error('expected a table');
    expect(r.table.schema.name).toBe('__proto__');
    expect(r.table.schema.columns.map((c) => c.name)).toEqual(['__proto__', 'constructor']);
    expect(Object.keys(r.table.rows[0])).toEqual(['__proto__', 'constructor']);
    expect(r.table.rows[0]['__proto__']).toBe(1);
    expect(({} as Record<string, unknown>).constructor).toBe(Object);
  });
});

describe('Studio export file', () => {
  const file = (over: Record<string, unknown>) =>
    JSON.stringify({ format: 'quorvel-studio-export', version: 1, vaultName: 'v.quorv', createdAt: 'x', encrypted: false, schemas: [], rowsByTable: {}, ...over });

  it.each([
    ['not JSON', '{', 'Invalid Studio export JSON'],
    ['an array', '[]', 'Unsupported file: expected a Quorvel Studio JSON export'],
    ['version 2', file({ version: 2 }), 'Unsupported file: expected a Quorvel Studio JSON export'],
    ['another format', file({ format: 'other' }), 'Unsupported file: expected a Quorvel Studio JSON export'],
    ['schemas missing', file({ schemas: undefined }), 'Malformed Studio export: schemas and rowsByTable are required'],
    ['rowsByTable an array', file({ rowsByTable: [] }), 'Malformed Studio export: schemas and rowsByTable are required'],
    ['a schema without columns', file({ schemas: [{ name: 'a' }] }), 'Malformed Studio export schema'],
    ['a schema with a numeric name', file({ schemas: [{ name: 1, columns: [] }] }), 'Malformed Studio export schema'],
    ['rows not an array', file({ schemas: [schema('a')], rowsByTable: { a: {} } }), 'Malformed row data for table a'],
    ['a row not an object', file({ schemas: [schema('a')], rowsByTable: { a: [1] } }), 'Malformed row data for table a'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => readStudioExport(text)).toThrow(message);
  });

  it('recomputes row counts, treats absent rows as none and defaults missing texts', () => {
    const r = readStudioExport(
      JSON.stringify({
        format: 'quorvel-studio-export',
        version: 1,
        schemas: [{ ...schema('A'), rowCount: 99 }, schema('b')],
        rowsByTable: { a: [{ id: 1 }, { id: 2 }] },
      }),
    );
    expect(r.tables.map((t) => [t.schema.name, t.schema.rowCount, t.rows.length])).toEqual([
      ['A', 2, 2],
      ['b', 0, 0],
    ]);
    expect([r.vaultName, r.createdAt]).toEqual(['', '']);
  });

  it('round-trips tables and rows, "__proto__" included', () => {
    const rows: Row[] = [bareRow({ id: 1, note: 'x' })];
    const protoRow = bareRow(JSON.parse('{"__proto__": "p", "id": 1}'));
    const map = new Map([
      ['t1', { schema: schema('t1'), rows }],
      ['__proto__', { schema: schema('__proto__'), rows: [protoRow] }],
    ]);
    const out = writeStudioExport('Prod.quorv', [], map, new Date('2026-01-02T03:04:05Z'));
    expect(out.fileName).toBe('Prod.quorvstudio.json');
    expect(out.rowCount).toBe(2);
    expect(out.text.split('\n')[1]).toBe('  "format": "quorvel-studio-export",');
    const back = readStudioExport(out.text);
    expect(back.vaultName).toBe('Prod.quorv');
    expect(back.createdAt).toBe('2026-01-02T03:04:05.000Z');
    expect(back.tables.map((t) => t.schema.name)).toEqual(['t1', '__proto__']);
    expect(back.tables[1].rows[0]['__proto__']).toBe('p');
    expect(back.tables[1].rows[0].id).toBe(1);
  });

  it('writes the listed schemas when no page table exists', () => {
    const out = writeStudioExport('p.quorv', [schema('listed')], new Map());
    const parsed = JSON.parse(out.text);
    expect(parsed.schemas.map((s: StudioTable) => s.name)).toEqual(['listed']);
    expect(parsed.rowsByTable).toEqual({});
    expect(parsed.encrypted).toBe(false);
  });

  // A second download of an export is named by whoever saves it: the window keeps the ending
  // ("enc (1).quorvstudio.json"), a browser numbers it after the last dot ("enc.quorvstudio (1).json").
  // Either comes back as an export: by its ending, or by what it holds.
  it('knows an export by its content whatever it is called', () => {
    const map = new Map([['t1', { schema: schema('t1'), rows: [bareRow({ id: 1 })] }]]);
    const out = writeStudioExport('enc.quorv', [], map);
    expect(importKindOf('enc (1).quorvstudio.json')).toBe('studio');
    expect(importKindOf('enc.quorvstudio (1).json')).toBe('json');
    for (const text of [out.text, `\n  ${out.text}`, `\uFEFF${out.text}`]) {
      const read = studioExportByContent(text);
      expect(read?.vaultName).toBe('enc.quorv');
      expect(read?.tables.map((t) => [t.schema.name, t.rows.length])).toEqual([['t1', 1]]);
    }
  });

  it.each([
    ['an array of rows', '[{"a":1}]'],
    ['an object of another format', file({ format: 'other' })],
    ['an object without a format', '{"rows":[]}'],
    ['text that is not JSON', '{ not json'],
  ])('leaves %s to the JSON import', (_name, text) => {
    expect(studioExportByContent(text)).toBeNull();
  });

  it('refuses a damaged export rather than reading it as rows', () => {
    expect(() => studioExportByContent(file({ schemas: [{ name: 'a' }] }))).toThrow('Malformed Studio export schema');
  });
});
