import { describe, expect, it } from 'vitest';
import { catalogTables, tableStatements } from './engineTables';

describe('engine tables', () => {
  it('lists the catalog without system tables, with columns and kinds', () => {
    const json = JSON.stringify([
      { name: '__sys_memory', columns: [] },
      { name: 'docs', columns: [{ name: 'id', data_type: 'Integer', primary_key: true, not_null: false }, { name: 'e', data_type: { Vector: 3 }, primary_key: false, not_null: true }] },
      { name: 'notes', columns: [{ name: 'body', data_type: 'Text', primary_key: false, not_null: false }] },
    ]);
    const tables = catalogTables(json);
    expect(tables.map((t) => [t.name, t.kind, t.inEngine])).toEqual([['docs', 'vector', true], ['notes', 'table', true]]);
    expect(tables[0].columns).toEqual([
      { name: 'id', type: 'INTEGER', primaryKey: true, nullable: true, indexed: true },
      { name: 'e', type: 'VECTOR(3)', primaryKey: false, nullable: false, indexed: false },
    ]);
  });

  it('writes one transaction of CREATE TABLE and batched INSERTs with quoted values', () => {
    const table = {
      name: 'my data',
      columns: [
        { name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true },
        { name: 'title', type: 'VARCHAR(20)', primaryKey: false, nullable: false, indexed: false },
        { name: 'score', type: 'float', primaryKey: false, nullable: true, indexed: false },
      ],
    };
    const rows = [{ id: 1, title: "O'Hara", score: 1.5 }, { id: 2, title: 'x', score: null }, { id: 3, title: 'y', score: Number.NaN }];
    expect(tableStatements(table, rows, 2)).toEqual([
      'BEGIN',
      'CREATE TABLE "my data" (id INTEGER PRIMARY KEY, title TEXT NOT NULL, score REAL)',
      `INSERT INTO "my data" (id, title, score) VALUES (1, 'O''Hara', 1.5), (2, 'x', NULL)`,
      `INSERT INTO "my data" (id, title, score) VALUES (3, 'y', NULL)`,
      'COMMIT',
    ]);
  });
});
