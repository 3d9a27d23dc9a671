import { beforeEach, describe, expect, it } from 'vitest';
import { runDemoSql, blankQuoted, compareForOrder, DEMO_CANNOT_RUN, SAMPLE_PLAN_PREFIX } from './interpreter';
import { tableMap } from '../data/storage';
import type { Row, StudioTable } from '../types';
import { resetKnowledgeIndexForTests } from '../memory/knowledgeIndex';
import { resetEmbedderForTests } from '../memory/embedder';

function table(name: string, columns: string[], rows: Array<Record<string, unknown>>): void {
  const schema: StudioTable = {
    id: name,
    name,
    kind: 'table',
    columns: columns.map((c, i) => ({ name: c, type: 'TEXT', primaryKey: i === 0, nullable: true, indexed: i === 0 })),
    rowCount: rows.length,
    sizeBytes: 4096,
    description: '',
  };
  tableMap.set(name, { schema, rows: rows.map((r) => Object.assign(Object.create(null), r) as Row) });
}

const plain = (rows: Row[]) => rows.map((r) => ({ ...r }));

beforeEach(() => {
  tableMap.clear();
  resetKnowledgeIndexForTests();
  resetEmbedderForTests();
});

describe('status and schema statements', () => {
  it.each([
    ['SELECT 1', 0, 'CLEAN_EMPTY_VAULT'],
    ['select 1;;;', 3, 'ACTIVE'],
    ["SELECT CURRENT_TIMESTAMP", 2, 'ACTIVE'],
  ])('%s answers the status row', async (sql, count, state) => {
    const r = await runDemoSql(sql, count);
    expect(r.rows[0]).toMatchObject({ status: 1, engine: 'QuorvelDB v1.0.2', vault_state: state, tables_count: count });
    expect(r.plan).toBe('LITERAL_EXPR_PROJECTION -> RESULT_SET_RETURN');
    expect(r.source).toBe('client');
  });

  it('creates a table, dropping column definitions that are not plain names', async () => {
    const r = await runDemoSql('CREATE TABLE IF NOT EXISTS Audit (id INTEGER PRIMARY KEY, "bad name" TEXT, amount DECIMAL(10,2) NOT NULL, note);', 0);
    expect(r.rows[0]).toMatchObject({ operation: 'CREATE TABLE', table_name: 'audit', status: 'SUCCESS', page_format: '4KB_BINARY_SLOTTED' });
    expect(r.rows[0].message).toBe("Table 'audit' successfully allocated in QuorvelDB vault.");
    expect(r.plan).toBe('SCHEMA_CATALOG_MUTATE -> ALLOCATE_ROOT_PAGE -> COMMIT_WAL');
    expect(r.createdTable?.columns.map((c) => [c.name, c.type, c.primaryKey, c.nullable])).toEqual([
      ['id', 'INTEGER', true, true],
      ['amount', 'DECIMAL(10,2)', false, false],
      ['note', 'TEXT', false, true],
    ]);
    expect(r.createdTable?.description).toBe("User allocated table 'audit' in QuorvelDB vault");
    expect(tableMap.has('audit')).toBe(true);
  });

  it('gives a table with no usable columns the three starter columns, and names a nameless one', async () => {
    const r = await runDemoSql('CREATE TABLE t ("x y" TEXT)', 0);
    expect(r.createdTable?.columns.map((c) => c.name)).toEqual(['id', 'title', 'created_at']);
    const nameless = await runDemoSql('CREATE TABLE', 0);
    expect(nameless.rows[0].table_name).toBe('custom_table');
  });

  it('keeps rows when an existing table is created again', async () => {
    table('keep', ['id'], [{ id: 1 }]);
    await runDemoSql('CREATE TABLE IF NOT EXISTS keep (id INTEGER)', 0);
    expect(tableMap.get('keep')?.rows).toHaveLength(1);
  });

  it('drops a table from the map', async () => {
    table('gone', ['id'], []);
    const r = await runDemoSql('DROP TABLE IF EXISTS Gone', 0);
    expect(r.rows[0]).toMatchObject({ operation: 'DROP TABLE', table_name: 'gone', status: 'SUCCESS' });
    expect(r.droppedTable).toBe('gone');
    expect(r.plan).toBe('CATALOG_DROP -> FREE_PAGES -> COMMIT_WAL');
    expect(tableMap.has('gone')).toBe(false);
  });
});

describe('INSERT', () => {
  it('converts values and appends the row', async () => {
    table('t', ['id', 'name', 'score', 'note'], []);
    const r = await runDemoSql("INSERT INTO t VALUES (7, 'O''Hara, Ann', 0x1A, null)", 0);
    expect(r.rows[0]).toMatchObject({ operation: 'INSERT INTO', table_name: 't', rows_inserted: 1, status: 'SUCCESS' });
    expect(r.plan).toBe('ROW_INSERT -> t (1 rows)');
    expect(plain(tableMap.get('t')!.rows)).toEqual([{ id: 7, name: "O'Hara, Ann", score: '0x1A', note: null }]);
  });

  it('uses the written column list', async () => {
    table('t', ['id', 'name'], []);
    await runDemoSql("insert into T (NAME, id) values ('x', 2.5)", 0);
    expect(plain(tableMap.get('t')!.rows)).toEqual([{ name: 'x', id: 2.5 }]);
  });

  it('answers the count mismatch', async () => {
    table('t', ['a', 'b'], []);
    const r = await runDemoSql('INSERT INTO t VALUES (1, 2, 3)', 0);
    expect(plain(r.rows)).toEqual([{ error: 'Column count (2) does not match value count (3).' }]);
    expect(r.plan).toBe('SYNTAX_ERROR');
    expect(tableMap.get('t')!.rows).toHaveLength(0);
  });

  it('counts the values of each row of a multi-row INSERT, and adds all rows or none', async () => {
    table('t', ['id', 'name'], []);
    const r = await runDemoSql("INSERT INTO t VALUES (1, 'a, b'), (2, 'c')", 0);
    expect(r.rows[0]).toMatchObject({ rows_inserted: 2 });
    expect(plain(tableMap.get('t')!.rows)).toEqual([{ id: 1, name: 'a, b' }, { id: 2, name: 'c' }]);
    const bad = await runDemoSql("INSERT INTO t VALUES (3, 'd'), (4)", 0);
    expect(bad.error).toBe('Column count (2) does not match value count (1).');
    expect(tableMap.get('t')!.rows).toHaveLength(2);
  });

  it.each([
    ["INSERT INTO k VALUES (1, 'again')", 'Constraint violation: UNIQUE constraint failed: k.id (key 1 already exists)'],
    ["INSERT INTO k VALUES (2, 'x'), (2, 'y')", 'Constraint violation: UNIQUE constraint failed: k.id (key 2 already exists)'],
    ['INSERT INTO k VALUES (3, NULL)', 'Constraint violation: NOT NULL constraint failed: k.title'],
    ['INSERT INTO k (id) VALUES (3)', 'Constraint violation: NOT NULL constraint failed: k.title'],
    ['INSERT INTO nowhere VALUES (1)', "Table 'nowhere' does not exist"],
  ])('%s fails with the engine\'s message', async (sql, message) => {
    await runDemoSql('CREATE TABLE k (id INTEGER PRIMARY KEY, title TEXT NOT NULL)', 0);
    await runDemoSql("INSERT INTO k VALUES (1, 'one')", 0);
    const r = await runDemoSql(sql, 0);
    expect(r.error).toBe(message);
    expect(r.rowCount).toBe(0);
    expect(plain(r.rows)).toEqual([{ error: message }]);
    expect(tableMap.get('k')!.rows).toHaveLength(1);
  });
});

describe('SELECT on page tables', () => {
  beforeEach(() => {
    table('m', ['id', 'v', 'name'], [
      { id: 1, v: 5, name: 'b' },
      { id: 2, v: '10', name: 'a' },
      { id: 3, v: 'x', name: 'c' },
      { id: 4, v: 2.5, name: 'B' },
      { id: 5, v: '5.0', name: 'd' },
    ]);
  });

  it.each([
    ['v = 5', [1, 5]],
    ['v >= 5', [1, 2, 5]],
    ["v > '4'", [1, 2, 5]],
    ['v < 3', [4]],
    ['v != 5', [2, 4]],
    ["v = '5.0'", [5]],
    ['v > 5.0', [3]],
    ["name = 'b' AND id > 0", [1]],
  ])('WHERE %s', async (where, ids) => {
    const r = await runDemoSql(`SELECT id FROM m WHERE ${where}`, 0);
    expect(r.rows.map((x) => x.id)).toEqual(ids);
  });

  it('composes the plan and projects missing columns as null', async () => {
    const r = await runDemoSql('select id, nope from m where id > 1 and name != \'z\' order by id desc limit 2;', 0);
    expect(r.plan).toBe('FULL_SCAN m (5 rows) -> FILTER id >, name != -> SORT ID DESC -> LIMIT 2');
    expect(plain(r.rows)).toEqual([
      { id: 5, nope: null },
      { id: 4, nope: null },
    ]);
  });

  it('orders mixed kinds numbers first, then texts, keeping ties in order', async () => {
    const r = await runDemoSql('SELECT id, v FROM m ORDER BY v', 0);
    expect(r.rows.map((x) => x.id)).toEqual([4, 1, 2, 5, 3]);
    const asc = [3, 'a', null, 1, 'B', 1];
    const sorted = asc.slice().sort(compareForOrder);
    expect(sorted.slice(0, 3)).toEqual([1, 1, 3]);
    expect(sorted[3]).toBeNull();
  });

  it('stops the scan at LIMIT and hands SELECT * rows by reference', async () => {
    const r = await runDemoSql('SELECT * FROM m LIMIT 2', 0);
    expect(r.plan).toBe('FULL_SCAN m (5 rows) -> LIMIT 2');
    expect(r.rows[0]).toBe(tableMap.get('m')!.rows[0]);
    expect(r.columns).toEqual(['id', 'v', 'name']);
  });

  it('blanks quoted texts before looking for keywords', async () => {
    expect(blankQuoted("a 'FROM x' \"y\" 'it''s'")).toBe("a '      ' \" \" '     '");
    const r = await runDemoSql("SELECT id FROM m WHERE name = 'ORDER BY id'", 0);
    expect(r.rows).toEqual([]);
    expect(r.plan).toBe('FULL_SCAN m (5 rows) -> FILTER name =');
  });
});

describe('catalog and canned answers', () => {
  it('shows the five samples and page tables', async () => {
    table('mine', ['id'], [{ id: 1 }]);
    const r = await runDemoSql('SHOW TABLES', 6);
    expect(r.columns).toEqual(['table_name', 'kind', 'row_count']);
    expect(r.rows.map((x) => [x.table_name, x.row_count])).toEqual([
      ['world_economic_indicators', 3500],
      ['university_research', 1200],
      ['supply_chain_nodes', 18],
      ['supply_chain_edges', 32],
      ['scientific_vectors', 8],
      ['mine', 1],
    ]);
    expect(r.plan).toBe('CATALOG_SCAN -> 5 built-in tables + custom tables');
  });

  // Canned answers are labelled sample data; plain reads of the samples are computed.
  it.each([
    ['SELECT * FROM world_economic_indicators JOIN scientific_vectors', 10, 'id', true],
    ['SELECT QIV_ROUTE(ticket) FROM university_research', 3, 'ticket_subject', true],
    ['WITH top_stem AS (SELECT 2) SELECT * FROM top_stem', 15, 'institution_name', true],
    ["GRAPH TRAVERSE 'asml_lithography' TO 'nvidia_computing' MAX_HOPS 2", 10, 'relationship', true],
    ['SELECT region, COUNT(*) FROM world_economic_indicators GROUP BY region', 7, 'total_gdp', true],
    ['SELECT SUM(gdp_nominal_usd_b) FROM world_economic_indicators', 1, 'total_gdp', true],
    ['SELECT * FROM university_research LIMIT 7', 7, 'institution_name', false],
    ['SELECT * FROM university_research', 1200, 'institution_name', false],
    ['SELECT id, country_name FROM world_economic_indicators LIMIT 50', 50, 'country_name', false],
  ])('%s answers %i rows', async (sql, count, column, isSample) => {
    const r = await runDemoSql(sql, 0);
    expect(r.error).toBeUndefined();
    expect(r.rowCount).toBe(count);
    expect(r.columns).toContain(column);
    expect(r.plan.startsWith(SAMPLE_PLAN_PREFIX)).toBe(isSample);
  });

  // Nothing it cannot run is answered with sample rows.
  it.each([
    ['SELECT * FROM no_such_table', "Table 'no_such_table' does not exist"],
    ['SELECT a.id FROM world_economic_indicators a JOIN nowhere b ON a.id = b.id', "Table 'nowhere' does not exist"],
    ['SELECT * FROM world_economic_indicators WHERE year = 2024 OR year = 2025', DEMO_CANNOT_RUN],
    ['SELECT nonsense', DEMO_CANNOT_RUN],
    ['SELEC * FROM world_economic_indicators', DEMO_CANNOT_RUN],
    ["UPDATE world_economic_indicators SET region = 'x'", DEMO_CANNOT_RUN],
    ['DELETE FROM world_economic_indicators', DEMO_CANNOT_RUN],
    ['EXPLAIN SELECT * FROM world_economic_indicators', DEMO_CANNOT_RUN],
    ['GRAPH SHORTEST_PATH FROM 1 TO 2', DEMO_CANNOT_RUN],
    ['WITH g AS (SELECT 2) SELECT * FROM g', DEMO_CANNOT_RUN],
    ['SELECT region, COUNT(*) FROM university_research GROUP BY country', DEMO_CANNOT_RUN],
  ])('%s fails', async (sql, message) => {
    const r = await runDemoSql(sql, 0);
    expect(r.error?.startsWith(message)).toBe(true);
    expect(r.rowCount).toBe(0);
    expect(r.columns).toEqual(['error']);
  });

  it('answers canned details that follow from the samples', async () => {
    const econ = await runDemoSql('SELECT * FROM world_economic_indicators JOIN scientific_vectors', 0);
    expect(econ.rows.every((r) => (r.gdp_nominal_usd_b as number) > 100)).toBe(true);
    const infl = await runDemoSql('SELECT * FROM world_economic_indicators WHERE inflation_rate_pct > 30', 0);
    expect(infl.rows.every((r) => (r.inflation_rate_pct as number) > 30)).toBe(true);
    const graph = await runDemoSql("GRAPH TRAVERSE 'asml_lithography'", 0);
    expect(graph.rows.map((r) => r.step)).toEqual([1, 1, 1, 2, 2, 2, 2, 2, 2, 2]);
    expect(graph.rows[0]).toMatchObject({ source: 'ASML Lithography', source_country: 'Netherlands' });
    const groups = await runDemoSql('SELECT region FROM world_economic_indicators GROUP BY region', 0);
    const totals = groups.rows.map((r) => r.total_gdp as number);
    expect(totals).toEqual(totals.slice().sort((a, b) => b - a));
    expect(groups.rows.reduce((n, r) => n + (r.count as number), 0)).toBe(3500);
    const cte = await runDemoSql('WITH top_stem AS (SELECT 1) SELECT * FROM top_stem', 0);
    expect(cte.rows.every((r) => (r.stem_graduates_count as number) > 15000)).toBe(true);
  });

  it('does not answer a read of a page table that it cannot compute with the table\'s rows', async () => {
    table('sales', ['id', 'amount'], [{ id: 1, amount: 3 }]);
    for (const sql of ['SELECT amount * 2 FROM sales', 'SELECT COUNT(*) FROM sales', "SELECT * FROM sales WHERE amount = 3 OR id = 'x y'"]) {
      const r = await runDemoSql(sql, 0);
      expect(r.error?.startsWith(DEMO_CANNOT_RUN)).toBe(true);
    }
  });
});

describe('vector statements', () => {
  it.each([
    ['CREATE VECTOR INDEX', 'Usage: CREATE VECTOR INDEX idx_name ON table (col1, col2)'],
    ['CREATE VECTOR INDEX idx ON missing (a)', "Table 'missing' not found. Import or create it first."],
  ])('%s is refused', async (sql, message) => {
    const r = await runDemoSql(sql, 0);
    expect(plain(r.rows)).toEqual([{ error: message }]);
  });

  it('needs text columns when none are named', async () => {
    tableMap.set('nums', {
      schema: { id: 'nums', name: 'nums', kind: 'table', columns: [{ name: 'n', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true }], rowCount: 1, sizeBytes: 4096, description: '' },
      rows: [Object.assign(Object.create(null), { n: 1 })],
    });
    const r = await runDemoSql('CREATE VECTOR INDEX i ON nums', 0);
    expect(plain(r.rows)).toEqual([{ error: 'No TEXT columns found to embed; specify columns explicitly.' }]);
  });

  it('indexes rows and finds them with VECTOR NEAR', async () => {
    table('notes', ['id', 'body'], [
      { id: 1, body: 'quantum annealing hardware' },
      { id: 2, body: '' },
    ]);
    const r = await runDemoSql('CREATE VECTOR INDEX idx_notes ON notes (body)', 0);
    expect(r.rows[0]).toMatchObject({ operation: 'CREATE VECTOR INDEX', index: 'idx_notes', table: 'notes', documents_indexed: 1, embedding_model: 'TF-IDF fallback' });
    const near = await runDemoSql("SELECT * FROM notes VECTOR NEAR 'quantum annealing hardware' TOP 3", 0);
    expect(near.rowCount).toBe(3);
    expect(near.rows[0].id).toBe('notes:1');
    expect(near.rows[0].cosine_distance).toBe(0);
    expect(near.rows[0].similarity_score).toBe('100.0%');
    const dflt = await runDemoSql('SELECT * FROM scientific_vectors VECTOR NEAR [0.1, 0.2]', 0);
    expect(dflt.rowCount).toBe(5);
  });
});
