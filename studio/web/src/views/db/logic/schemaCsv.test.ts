import { describe, expect, it } from 'vitest';
import type { StudioTable } from '../../../types';
import { schemaCsv, schemaFileName } from './schemaCsv';
import { exportSnippets } from './snippets';

const table: StudioTable = {
  id: 't',
  name: 'imported "q", x',
  kind: 'table',
  columns: [
    { name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true },
    { name: 'say "hi", twice', type: 'TEXT', primaryKey: false, nullable: true, indexed: false },
    { name: 'two\nlines', type: 'VECTOR(384)', primaryKey: false, nullable: true, indexed: false },
  ],
  rowCount: 0,
  sizeBytes: 0,
  description: '',
};

describe('schema CSV', () => {
  it('quotes fields as RFC 4180 does', () => {
    expect(schemaCsv(table)).toBe(
      'column,type,primary_key,nullable,indexed\r\n' +
        'id,INTEGER,true,false,true\r\n' +
        '"say ""hi"", twice",TEXT,false,true,false\r\n' +
        '"two\nlines",VECTOR(384),false,true,false\r\n',
    );
  });

  it.each([
    ['world_economic_indicators', 'world_economic_indicators_schema.csv'],
    ['../../etc/passwd', '.._.._etc_passwd_schema.csv'],
    ['', 'table_schema.csv'],
  ])('names the download for %j', (name, file) => {
    expect(schemaFileName({ name })).toBe(file);
  });
});

describe('Export Code snippets', () => {
  const db = `it's "x".quorv`;
  const sql = "SELECT 'a\\b' FROM t;\n";
  const [cpp, js, cli] = exportSnippets(db, sql);

  it('writes names and SQL as string literals of each language', () => {
    expect(cpp.code).toContain('quorvel::Database::open("it\'s \\"x\\".quorv")');
    expect(cpp.code).toContain('db->query_json("SELECT \'a\\\\b\' FROM t;\\n")');
    expect(js.code).toContain(`db.query_json(${JSON.stringify(sql)})`);
    expect(js.code).toContain(`// ${JSON.stringify(db)} lives`);
    expect(cli.code).toBe(`quorvel 'it'\\''s "x".quorv' --query 'SELECT '\\''a\\b'\\'' FROM t;\n'`);
  });

  it('opens the in-memory database without a path', () => {
    expect(exportSnippets(':memory:', 'SELECT 1')[0].code).toContain('quorvel::Database::open_in_memory()');
  });
});
