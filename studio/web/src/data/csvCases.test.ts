// The CSV cases `quorvel import csv` is held to as well (studio/testdata/csv_cases.json), and the
// keyword list held to the engine's lexer.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { tableFromCsv, tableNameOfFile } from './imports';
import { importedRowsToast } from './operations';
import { SQL_KEYWORDS } from './sqlKeywords';

interface CsvCase {
  name: string;
  table: string;
  csv: string;
  replaces?: number;
  columns?: string[];
  rows?: unknown[][];
  toast?: string;
  error?: string;
}

const REPO = resolve(process.cwd(), '../..');
const cases = JSON.parse(readFileSync(resolve(REPO, 'studio/testdata/csv_cases.json'), 'utf8')) as CsvCase[];

describe('shared CSV cases', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    if (c.error !== undefined) {
      expect(() => tableFromCsv(c.table, c.csv)).toThrow(c.error);
      return;
    }
    const t = tableFromCsv(c.table, c.csv);
    expect(t.schema.columns.map((col) => `${col.name} ${col.type}`)).toEqual(c.columns);
    expect(t.rows.map((r) => t.schema.columns.map((col) => r[col.name]))).toEqual(c.rows);
    expect(importedRowsToast(t.rows.length, t.schema.name, c.replaces ?? null, t.namesNote)).toBe(c.toast);
  });

  it('names a table after a file such as "2024 sales.csv"', () => {
    expect(tableFromCsv(tableNameOfFile('2024 sales.csv'), 'a\n1\n').schema.name).toBe('t_2024_sales');
  });
});

describe('SQL keywords', () => {
  it('are the words the engine lexer reads as keywords, synonyms included', () => {
    const lexer = readFileSync(resolve(REPO, 'engine/src/sql/lexer/keywords.cpp'), 'utf8');
    const table = (name: string) => {
      const start = lexer.indexOf(name);
      const body = lexer.slice(start, lexer.indexOf('};', start));
      return [...body.matchAll(/"([A-Z_]+)"/g)].map((m) => m[1]);
    };
    const words = [...table('kKeywordTexts'), ...table('kSynonyms')];
    expect(words.length).toBeGreaterThan(100);
    expect([...SQL_KEYWORDS].sort()).toEqual([...new Set(words)].sort());
  });
});
