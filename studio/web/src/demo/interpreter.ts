// The page's own small SQL interpreter: page tables, the built-in samples and canned answers
// for the sample queries. It never throws. A statement it cannot run, or one naming a table it
// lacks, answers one error row and counts as failed: sample rows are never passed off as the
// answer to another statement, and the canned answers say in their plan that they are samples.
import type { QueryResult, Row, RowValue, StudioColumn, StudioTable } from '../types';
import { tableMap } from '../data/storage';
import { isCanonicalNumber, readNumber, round } from '../data/numbers';
import { ECONOMIC_ROW_COUNT, SAMPLE_GRAPH_EDGES, SAMPLE_GRAPH_NODES, economicRow, sampleTables, universityRow, UNIVERSITY_ROW_COUNT } from '../data/samples';
import { rowsOfTable } from '../data/tableRows';
import { indexSampleDocs, indexTableRows, knowledgeDocs } from '../memory/knowledgeIndex';
import { embedText, isModelReady } from '../memory/embedder';

/** Blanks the inside of quoted texts, keeping every position, so tests never see quoted words. */
export function blankQuoted(sql: string): string {
  let out = '';
  let quote: string | null = null;
  for (let i = 0; i < sql.length; i++) {
    const ch = sql[i];
    if (quote) {
      if (ch === quote) {
        if (sql[i + 1] === quote) {
          out += '  ';
          i++;
          continue;
        }
        quote = null;
        out += ch;
      } else {
        out += ' ';
      }
    } else {
      if (ch === "'" || ch === '"') quote = ch;
      out += ch;
    }
  }
  return out;
}

/** ASCII-and-beyond upper case that never changes the length (so "ß" stays as it is). */
function upperKeepingPositions(text: string): string {
  let out = '';
  for (const ch of text) {
    const u = ch.toUpperCase();
    out += u.length === ch.length ? u : ch;
  }
  return out;
}

/** Splits at commas that are outside quotes and parentheses. */
export function splitTopLevel(text: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let quote: string | null = null;
  let cur = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      cur += ch;
      if (ch === quote) quote = null;
      continue;
    }
    if (ch === "'" || ch === '"') quote = ch;
    else if (ch === '(') depth++;
    else if (ch === ')') depth = Math.max(0, depth - 1);
    else if (ch === ',' && depth === 0) {
      parts.push(cur);
      cur = '';
      continue;
    }
    cur += ch;
  }
  parts.push(cur);
  return parts;
}

function unquote(v: string): { text: string; quoted: boolean } {
  const t = v.trim();
  if (t.length >= 2 && (t[0] === "'" || t[0] === '"') && t[t.length - 1] === t[0]) {
    const q = t[0];
    return { text: t.slice(1, -1).split(q + q).join(q), quoted: true };
  }
  return { text: t, quoted: false };
}

function bare(entries: Array<[string, RowValue]>): Row {
  const r: Row = Object.create(null);
  for (const [k, v] of entries) r[k] = v;
  return r;
}

interface Answer {
  columns: string[];
  rows: Row[];
  plan: string;
  /** The failure's message, when the statement did not run. */
  failure?: string;
  createdTable?: StudioTable;
  droppedTable?: string;
}

function one(entries: Array<[string, RowValue]>, plan: string): Answer {
  return { columns: entries.map(([k]) => k), rows: [bare(entries)], plan };
}

function error(message: string, plan: string): Answer {
  return { ...one([['error', message]], plan), failure: message };
}

/** The plan label of an answer made of the built-in sample data, not computed from the text. */
export const SAMPLE_PLAN_PREFIX = 'SAMPLE DATA (demo interpreter) · ';

function sample(answer: Answer): Answer {
  return { ...answer, plan: SAMPLE_PLAN_PREFIX + answer.plan };
}

export const DEMO_CANNOT_RUN = 'The demo interpreter cannot run this statement';

function cannotRun(sql: string): Answer {
  const shown = Array.from(sql).slice(0, 80).join('');
  return error(`${DEMO_CANNOT_RUN}: ${shown}${shown.length < sql.length ? '…' : ''}. Start the local service or use a browser that runs the engine module.`, 'CLIENT_UNSUPPORTED');
}

export function missingTable(name: string): Answer {
  return error(`Table '${name}' does not exist`, 'CLIENT_ERROR');
}

const STARTER_COLUMNS: readonly StudioColumn[] = [
  { name: 'id', type: 'INTEGER', primaryKey: true, nullable: false, indexed: true },
  { name: 'title', type: 'TEXT', primaryKey: false, nullable: false, indexed: false },
  { name: 'created_at', type: 'TEXT', primaryKey: false, nullable: false, indexed: false },
];

export function starterColumns(): StudioColumn[] {
  return STARTER_COLUMNS.map((c) => ({ ...c }));
}

/** The original text at a capture group's position (the copy keeps every position). */
function at(sql: string, m: RegExpExecArray, group: number): string {
  const span = m.indices?.[group];
  return span ? sql.slice(span[0], span[1]) : '';
}

export async function runDemoSql(sqlText: string, tablesCount: number): Promise<QueryResult> {
  const start = performance.now();
  const sql = sqlText.trim().replace(/(?:\s*;)+$/, '').trim();
  const upper = upperKeepingPositions(blankQuoted(sql));
  let answer: Answer;
  try {
    answer = await interpret(sql, upper, tablesCount);
  } catch (e) {
    // Nothing above is meant to throw; keep the promise of never failing all the same.
    answer = error(e instanceof Error ? e.message : String(e), 'CLIENT_ERROR');
  }
  return {
    columns: answer.columns,
    rows: answer.rows,
    rowCount: answer.failure === undefined ? answer.rows.length : 0,
    executionTimeMs: Math.round((performance.now() - start) * 100) / 100,
    plan: answer.plan,
    source: 'client',
    ...(answer.createdTable ? { createdTable: answer.createdTable } : {}),
    ...(answer.droppedTable !== undefined ? { droppedTable: answer.droppedTable } : {}),
    ...(answer.failure !== undefined ? { error: answer.failure } : {}),
  };
}

async function interpret(sql: string, upper: string, tablesCount: number): Promise<Answer> {
  const plainUpper = sql.toUpperCase();
  if (upper.startsWith('SELECT 1') || upper.includes('CURRENT_TIMESTAMP') || plainUpper.includes('ENGINE READY')) {
    return one(
      [
        ['status', 1],
        ['engine', 'QuorvelDB v1.0.2'],
        ['vault_state', tablesCount === 0 ? 'CLEAN_EMPTY_VAULT' : 'ACTIVE'],
        ['tables_count', tablesCount],
        ['timestamp', new Date().toISOString()],
      ],
      'LITERAL_EXPR_PROJECTION -> RESULT_SET_RETURN',
    );
  }
  return (
    createTable(sql, upper) ??
    dropTable(sql, upper) ??
    insertRow(sql, upper) ??
    selectFromTable(sql, upper) ??
    showTables(upper) ??
    unknownTable(sql, upper) ??
    (await canned(sql, upper)) ??
    cannotRun(sql)
  );
}

function createTable(sql: string, upper: string): Answer | null {
  const m = /^CREATE\s+TABLE(?:\s+(IF\s+NOT\s+EXISTS\b\s*)?([^\s(]*))?\s*(?:\(([\s\S]*)\))?\s*$/d.exec(upper);
  if (!m) return null;
  const name = m[2] ? at(sql, m, 2).toLowerCase() : 'custom_table';
  let columns: StudioColumn[] = [];
  if (m[3] !== undefined) {
    for (const def of splitTopLevel(at(sql, m, 3))) {
      const words = def.trim().split(/\s+/);
      const colName = (words[0] ?? '').toLowerCase();
      if (!/^[a-z0-9_]+$/.test(colName)) continue;
      const defUpper = def.toUpperCase();
      const primaryKey = /PRIMARY\s+KEY/.test(defUpper);
      columns.push({
        name: colName,
        type: words[1] ? words[1].toUpperCase() : 'TEXT',
        primaryKey,
        nullable: !/NOT\s+NULL/.test(defUpper),
        indexed: primaryKey,
      });
    }
  }
  if (columns.length === 0) columns = starterColumns();
  const existing = tableMap.get(name);
  // An existing table keeps its rows: creating it again must not wipe what was inserted.
  const schema: StudioTable = existing?.schema ?? {
    id: name,
    name,
    kind: 'table',
    columns,
    rowCount: 0,
    sizeBytes: 4096,
    description: `User allocated table '${name}' in QuorvelDB vault`,
  };
  if (!existing) tableMap.set(name, { schema, rows: [] });
  const a = one(
    [
      ['operation', 'CREATE TABLE'],
      ['table_name', name],
      ['status', 'SUCCESS'],
      ['page_format', '4KB_BINARY_SLOTTED'],
      ['message', `Table '${name}' successfully allocated in QuorvelDB vault.`],
    ],
    'SCHEMA_CATALOG_MUTATE -> ALLOCATE_ROOT_PAGE -> COMMIT_WAL',
  );
  a.createdTable = schema;
  return a;
}

function dropTable(sql: string, upper: string): Answer | null {
  const m = /^DROP\s+TABLE\s+(?:IF\s+EXISTS\s+)?(\S+)\s*$/d.exec(upper);
  if (!m) return null;
  const name = at(sql, m, 1).toLowerCase();
  tableMap.delete(name);
  const a = one(
    [
      ['operation', 'DROP TABLE'],
      ['table_name', name],
      ['status', 'SUCCESS'],
    ],
    'CATALOG_DROP -> FREE_PAGES -> COMMIT_WAL',
  );
  a.droppedTable = name;
  return a;
}

function insertValue(raw: string): RowValue {
  const { text, quoted } = unquote(raw);
  if (quoted) return text;
  if (text.toUpperCase() === 'NULL') return null;
  const n = readNumber(text);
  return n === null ? text : n;
}

// The parenthesised rows of a VALUES list, split at top level; null when the list is malformed.
function valueRows(text: string): string[] | null {
  const rows: string[] = [];
  let rest = text.trim();
  while (rest !== '') {
    if (rest[0] !== '(') return null;
    let depth = 0;
    let quote: string | null = null;
    let end = -1;
    for (let i = 0; i < rest.length && end < 0; i++) {
      const ch = rest[i];
      if (quote) {
        if (ch === quote) quote = null;
      } else if (ch === "'" || ch === '"') quote = ch;
      else if (ch === '(') depth++;
      else if (ch === ')' && --depth === 0) end = i;
    }
    if (end < 0) return null;
    rows.push(rest.slice(1, end));
    rest = rest.slice(end + 1).trim();
    if (rest.startsWith(',')) {
      rest = rest.slice(1).trim();
      if (rest === '') return null;
    } else if (rest !== '') return null;
  }
  return rows.length > 0 ? rows : null;
}

function sameKey(a: RowValue | undefined, b: RowValue | undefined): boolean {
  if (typeof a === 'number' || typeof b === 'number') return readNumber(String(a)) === readNumber(String(b));
  return a === b;
}

function insertRow(sql: string, upper: string): Answer | null {
  const m = /^INSERT\s+INTO\s+([A-Z0-9_.$]+)\s*(?:\(([^)]*)\))?\s*VALUES\s*(\([\s\S]*\))\s*$/d.exec(upper);
  if (!m) return null;
  const name = at(sql, m, 1).toLowerCase();
  const table = tableMap.get(name);
  if (!table) return sampleTables().some((t) => t.name === name) ? cannotRun(sql) : missingTable(at(sql, m, 1));
  const rowTexts = valueRows(at(sql, m, 3));
  if (!rowTexts) return cannotRun(sql);
  let columns: string[];
  if (m[2] !== undefined) {
    columns = at(sql, m, 2)
      .split(',')
      .map((c) => resolveColumn(table, c.trim()));
  } else {
    columns = table.schema.columns.map((c) => c.name);
  }
  // Every row is checked before any is added: the statement lands whole or not at all.
  const added: Row[] = [];
  for (const text of rowTexts) {
    const values = splitTopLevel(text).map(insertValue);
    if (columns.length !== values.length) {
      return error(`Column count (${columns.length}) does not match value count (${values.length}).`, 'SYNTAX_ERROR');
    }
    const row: Row = Object.create(null);
    columns.forEach((c, i) => (row[c] = values[i]));
    for (const col of table.schema.columns) {
      const v = row[col.name];
      if (!col.nullable && (v === null || v === undefined)) {
        return error(`Constraint violation: NOT NULL constraint failed: ${name}.${col.name}`, 'CONSTRAINT_CHECK');
      }
      if (col.primaryKey && v !== null && v !== undefined && [...table.rows, ...added].some((r) => sameKey(r[col.name], v))) {
        return error(`Constraint violation: UNIQUE constraint failed: ${name}.${col.name} (key ${cellText(v)} already exists)`, 'CONSTRAINT_CHECK');
      }
    }
    added.push(row);
  }
  table.rows.push(...added);
  table.schema = { ...table.schema, rowCount: table.rows.length };
  return one(
    [
      ['operation', 'INSERT INTO'],
      ['table_name', name],
      ['rows_inserted', added.length],
      ['status', 'SUCCESS'],
    ],
    `ROW_INSERT -> ${name} (${table.rows.length} rows)`,
  );
}

function cellText(v: RowValue | undefined): string {
  return typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v);
}

type Op = '>=' | '<=' | '!=' | '=' | '>' | '<';
interface Condition {
  column: string;
  op: Op;
  value: string;
}

function compare(a: number | string, b: number | string, op: Op): boolean {
  switch (op) {
    case '=':
      return a === b;
    case '!=':
      return a !== b;
    case '>':
      return a > b;
    case '<':
      return a < b;
    case '>=':
      return a >= b;
    case '<=':
      return a <= b;
  }
}

function cellOf(row: Row, column: string): RowValue | undefined {
  return row[column];
}

function test(row: Row, c: Condition): boolean {
  const cell = cellOf(row, c.column);
  if (isCanonicalNumber(c.value)) {
    const v = Number(c.value);
    let n: number | null = null;
    if (typeof cell === 'number') n = cell;
    else if (typeof cell === 'string') n = readNumber(cell.trim());
    if (n === null) return false;
    return compare(n, v, c.op);
  }
  const text = cell === null || cell === undefined ? '' : typeof cell === 'object' ? JSON.stringify(cell) : String(cell);
  return compare(text, c.value, c.op);
}

const collator = new Intl.Collator();

/** Numbers (numerically) before texts (locale order); missing values sort as empty text. */
export function compareForOrder(a: RowValue | undefined, b: RowValue | undefined): number {
  const an = typeof a === 'number' && !Number.isNaN(a);
  const bn = typeof b === 'number' && !Number.isNaN(b);
  if (an && bn) return (a as number) - (b as number);
  if (an) return -1;
  if (bn) return 1;
  const at = a === null || a === undefined ? '' : String(a);
  const bt = b === null || b === undefined ? '' : String(b);
  return collator.compare(at, bt);
}

function resolveColumn(table: { schema: StudioTable }, name: string): string {
  const lower = name.toLowerCase();
  return table.schema.columns.find((c) => c.name.toLowerCase() === lower)?.name ?? name;
}

// A page table, or one of the generated samples with its rows.
function readableTable(name: string): { schema: StudioTable; rows: Row[] } | null {
  const own = tableMap.get(name);
  if (own) return own;
  const schema = sampleTables().find((t) => t.name === name && t.kind === 'table');
  return schema ? { schema, rows: rowsOfTable(name) } : null;
}

function selectFromTable(sql: string, upper: string): Answer | null {
  const m =
    /^SELECT\s+([\s\S]+?)\s+FROM\s+([A-Z0-9_.$]+)(?:\s+WHERE\s+([\s\S]+?))?(?:\s+ORDER\s+BY\s+([A-Z0-9_]+)(?:\s+(ASC|DESC))?)?(?:\s+LIMIT\s+(\d+))?\s*$/d.exec(
      upper,
    );
  if (!m) return null;
  const name = at(sql, m, 2).toLowerCase();
  const table = readableTable(name);
  if (!table) return null;

  const conditions: Condition[] = [];
  if (m[3] !== undefined) {
    const whereText = at(sql, m, 3);
    const whereUpper = at(upper, m, 3);
    let pos = 0;
    const pieces: string[] = [];
    const andRe = /\s+AND\s+/g;
    let am: RegExpExecArray | null;
    while ((am = andRe.exec(whereUpper))) {
      pieces.push(whereText.slice(pos, am.index));
      pos = am.index + am[0].length;
    }
    pieces.push(whereText.slice(pos));
    for (const p of pieces) {
      // One literal per condition: anything longer (OR, arithmetic) is not read as a value.
      const cm = /^\s*([A-Za-z0-9_]+)\s*(>=|<=|!=|=|>|<)\s*('(?:[^']|'')*'|"(?:[^"]|"")*"|[^\s'"]+)\s*$/.exec(p);
      if (!cm) return null;
      conditions.push({ column: resolveColumn(table, cm[1]), op: cm[2] as Op, value: unquote(cm[3]).text });
    }
  }
  const selectText = at(sql, m, 1).trim();
  const star = selectText === '*';
  const wanted = star ? table.schema.columns.map((c) => c.name) : selectText.split(',').map((c) => c.trim());
  if (!star && wanted.some((c) => !/^[A-Za-z0-9_]+$/.test(c))) return null;
  const columns = star ? wanted : wanted.map((c) => resolveColumn(table, c));
  const orderCol = m[4] !== undefined ? resolveColumn(table, at(sql, m, 4)) : null;
  const desc = m[5] === 'DESC';
  const limit = m[6] !== undefined ? Number(m[6]) : null;

  const all = table.rows;
  const project = (row: Row): Row => {
    const out: Row = Object.create(null);
    for (const c of columns) out[c] = row[c] === undefined ? null : row[c];
    return out;
  };
  let rows: Row[];
  if (orderCol === null) {
    const cap = limit ?? Infinity;
    if (star && conditions.length === 0) {
      // The table's own row objects, by reference: a big table is never copied for a scan.
      rows = limit === null ? all : all.slice(0, limit);
    } else {
      rows = [];
      for (let i = 0; i < all.length && rows.length < cap; i++) {
        const row = all[i];
        if (conditions.every((c) => test(row, c))) rows.push(project(row));
      }
    }
  } else {
    const matched = conditions.length === 0 ? all.slice() : all.filter((r) => conditions.every((c) => test(r, c)));
    matched.sort((a, b) => (desc ? compareForOrder(b[orderCol], a[orderCol]) : compareForOrder(a[orderCol], b[orderCol])));
    const limited = limit === null ? matched : matched.slice(0, limit);
    rows = limited.map(project);
  }
  let plan = `FULL_SCAN ${name} (${all.length} rows)`;
  if (conditions.length > 0) plan += ` -> FILTER ${conditions.map((c) => `${c.column} ${c.op}`).join(', ')}`;
  if (orderCol !== null) plan += ` -> SORT ${orderCol.toUpperCase()} ${desc ? 'DESC' : 'ASC'}`;
  if (limit !== null) plan += ` -> LIMIT ${limit}`;
  return { columns, rows, plan };
}

function showTables(upper: string): Answer | null {
  if (!/^SHOW\s+TABLES\b/.test(upper)) return null;
  const rows: Row[] = [];
  for (const t of sampleTables()) {
    const count = t.name === 'scientific_vectors' ? knowledgeDocs().length || 8 : t.rowCount;
    rows.push(bare([['table_name', t.name], ['kind', t.kind], ['row_count', count]]));
  }
  for (const [name, t] of tableMap) rows.push(bare([['table_name', name], ['kind', t.schema.kind], ['row_count', t.rows.length]]));
  return { columns: ['table_name', 'kind', 'row_count'], rows, plan: 'CATALOG_SCAN -> 5 built-in tables + custom tables' };
}

const ECON_BRIEF = ['id', 'country_name', 'region', 'gdp_nominal_usd_b', 'gdp_growth_pct'];

function pick(row: Row, columns: string[]): Row {
  const out: Row = Object.create(null);
  for (const c of columns) out[c] = row[c] ?? null;
  return out;
}

function firstEconomic(limit: number, keep: (r: Row) => boolean): Row[] {
  const out: Row[] = [];
  for (let i = 0; i < ECONOMIC_ROW_COUNT && out.length < limit; i++) {
    const r = economicRow(i);
    if (keep(r)) out.push(r);
  }
  return out;
}

function quotedAfter(sql: string, upper: string, re: RegExp): string | null {
  const m = re.exec(upper);
  if (!m) return null;
  const open = m.index + m[0].length - 1;
  const quote = sql[open];
  const close = upper.indexOf(quote, open + 1);
  return close < 0 ? null : sql.slice(open + 1, close);
}

function cosine(a: ArrayLike<number>, b: ArrayLike<number>): number {
  const n = Math.min(a.length, b.length);
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < n; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na === 0 || nb === 0 ? 0 : dot / Math.sqrt(na * nb);
}

async function canned(sql: string, upper: string): Promise<Answer | null> {
  const answer = await cannedAnswer(sql, upper);
  return answer && answer.failure === undefined ? sample(answer) : answer;
}

async function cannedAnswer(sql: string, upper: string): Promise<Answer | null> {
  if (upper.includes('QUAD-MODEL') || upper.includes('VECTOR_SIMILARITY') || (upper.includes('WORLD_ECONOMIC_INDICATORS') && upper.includes('SCIENTIFIC_VECTORS'))) {
    const rows = firstEconomic(10, (r) => (r.gdp_nominal_usd_b as number) > 100).map((r) => pick(r, ECON_BRIEF));
    return { columns: ECON_BRIEF, rows, plan: 'QUAD_MODEL_JOIN -> HNSW_VECTOR_PROBE -> B_TREE_SCAN world_economic_indicators -> LIMIT 10' };
  }
  if (/QIV_(CLASSIFY|SCORE|VERIFY|ROUTE)/.test(upper)) {
    const columns = ['id', 'ticket_subject', 'category', 'urgency_score', 'is_verified', 'route_decision'];
    const rows = [
      bare([['id', 101], ['ticket_subject', 'Payment failed twice at checkout'], ['category', 'billing'], ['urgency_score', 0.91], ['is_verified', true], ['route_decision', 'billing_team']]),
      bare([['id', 102], ['ticket_subject', 'Cannot reset my password'], ['category', 'account'], ['urgency_score', 0.64], ['is_verified', true], ['route_decision', 'self_service']]),
      bare([['id', 103], ['ticket_subject', 'Query latency spiked after upgrade'], ['category', 'technical'], ['urgency_score', 0.82], ['is_verified', false], ['route_decision', 'engineering_oncall']]),
    ];
    return { columns, rows, plan: 'QIV_CLASSIFY -> QIV_SCORE -> QIV_VERIFY -> QIV_ROUTE' };
  }
  if (upper.startsWith('WITH')) {
    if (upper.includes('UNIVERSITY_RESEARCH') || upper.includes('TOP_STEM')) {
      const columns = ['institution_name', 'country', 'stem_graduates_count', 'citations_per_faculty'];
      const all: Row[] = [];
      for (let n = 1; n <= UNIVERSITY_ROW_COUNT; n++) {
        const r = universityRow(n);
        if ((r.stem_graduates_count as number) > 15000) all.push(r);
      }
      all.sort((a, b) => (b.citations_per_faculty as number) - (a.citations_per_faculty as number));
      return { columns, rows: all.slice(0, 15).map((r) => pick(r, columns)), plan: 'CTE_MATERIALIZE top_stem -> FILTER stem_graduates_count > -> SORT CITATIONS_PER_FACULTY DESC -> LIMIT 15' };
    }
    return null;
  }
  if (/^GRAPH\s+TRAVERSE\b/.test(upper)) {
    const start = quotedAfter(sql, upper, /^GRAPH\s+TRAVERSE\s+['"]/) ?? '';
    const hops = /MAX_HOPS\s+(\d+)/.exec(upper);
    const byId = new Map(SAMPLE_GRAPH_NODES.map((n) => [n.id, n]));
    const edges = SAMPLE_GRAPH_EDGES.filter((e) => e.source === start || e.target === start || e.weight >= 0.88).slice(0, 10);
    const columns = ['step', 'source', 'target', 'relationship', 'weight', 'source_country'];
    const rows = edges.map((e, i) =>
      bare([
        ['step', i < 3 ? 1 : 2],
        ['source', byId.get(e.source)?.label ?? e.source],
        ['target', byId.get(e.target)?.label ?? e.target],
        ['relationship', e.label],
        ['weight', e.weight],
        ['source_country', byId.get(e.source)?.country ?? ''],
      ]),
    );
    return { columns, rows, plan: `GRAPH_BFS from '${start}' (max hops ${hops ? hops[1] : 2}) -> EDGE_WEIGHT_FILTER -> RESULT_SET_RETURN` };
  }
  if (/^CREATE\s+VECTOR\s+INDEX\b/.test(upper)) return createVectorIndex(sql, upper);
  if (/VECTOR\s+NEAR\b/.test(upper)) {
    const text = quotedAfter(sql, upper, /VECTOR\s+NEAR\s+['"]/) ?? 'high performance systems database';
    const top = /\bTOP\s+(\d+)/.exec(upper);
    const k = top ? Number(top[1]) : 5;
    await indexSampleDocs();
    const q = await embedText(text);
    const ranked = knowledgeDocs()
      .map((d) => ({ d, c: Math.max(-1, Math.min(1, cosine(q, d.vector))) }))
      .sort((a, b) => b.c - a.c)
      .slice(0, k);
    const columns = ['id', 'title', 'category', 'content', 'cosine_distance', 'similarity_score'];
    const rows = ranked.map(({ d, c }) =>
      bare([
        ['id', d.id],
        ['title', d.title],
        ['category', d.category],
        ['content', d.text],
        ['cosine_distance', round(1 - c, 4)],
        ['similarity_score', `${(c * 100).toFixed(1)}%`],
      ]),
    );
    return { columns, rows, plan: `EMBED_QUERY -> EXACT_COSINE_SCAN (${knowledgeDocs().length} docs) -> TOP ${k}` };
  }
  const mentionsEconomic = upper.includes('WORLD_ECONOMIC_INDICATORS');
  if (/GROUP\s+BY\s+REGION\b/.test(upper) && mentionsEconomic) {
    const groups = new Map<string, { count: number; gdp: number; growth: number; inflation: number }>();
    for (let i = 0; i < ECONOMIC_ROW_COUNT; i++) {
      const r = economicRow(i);
      const g = groups.get(r.region as string) ?? { count: 0, gdp: 0, growth: 0, inflation: 0 };
      g.count++;
      g.gdp += r.gdp_nominal_usd_b as number;
      g.growth += r.gdp_growth_pct as number;
      g.inflation += r.inflation_rate_pct as number;
      groups.set(r.region as string, g);
    }
    const columns = ['region', 'count', 'total_gdp', 'avg_growth', 'avg_inflation'];
    const rows = [...groups.entries()]
      .sort((a, b) => b[1].gdp - a[1].gdp)
      .map(([region, g]) =>
        bare([
          ['region', region],
          ['count', g.count],
          ['total_gdp', round(g.gdp, 1)],
          ['avg_growth', round(g.growth / g.count, 2)],
          ['avg_inflation', round(g.inflation / g.count, 2)],
        ]),
      );
    return { columns, rows, plan: 'FULL_SCAN world_economic_indicators (3500 rows) -> HASH_AGGREGATE region -> SORT TOTAL_GDP DESC' };
  }
  if (mentionsEconomic && /(SUM|AVG|COUNT)\(/.test(upper)) {
    let gdp = 0;
    let growth = 0;
    let inflation = 0;
    for (let i = 0; i < ECONOMIC_ROW_COUNT; i++) {
      const r = economicRow(i);
      gdp += r.gdp_nominal_usd_b as number;
      growth += r.gdp_growth_pct as number;
      inflation += r.inflation_rate_pct as number;
    }
    return one(
      [
        ['total_count', ECONOMIC_ROW_COUNT],
        ['total_gdp', round(gdp, 1)],
        ['avg_growth', round(growth / ECONOMIC_ROW_COUNT, 2)],
        ['avg_inflation', round(inflation / ECONOMIC_ROW_COUNT, 2)],
      ],
      'FULL_SCAN world_economic_indicators (3500 rows) -> AGGREGATE',
    );
  }
  return null;
}

async function createVectorIndex(sql: string, upper: string): Promise<Answer> {
  const plan = 'VECTOR_INDEX_BUILD';
  const m = /^CREATE\s+VECTOR\s+INDEX\s+([A-Z0-9_]+)\s+ON\s+([A-Z0-9_]+)\s*(?:\(([^)]*)\))?\s*$/d.exec(upper);
  if (!m) return error('Usage: CREATE VECTOR INDEX idx_name ON table (col1, col2)', plan);
  const index = at(sql, m, 1);
  const tableName = at(sql, m, 2).toLowerCase();
  const schema = tableMap.get(tableName)?.schema ?? sampleTables().find((t) => t.name === tableName);
  const rows = schema ? rowsOfTable(tableName) : [];
  if (!schema || rows.length === 0) return error(`Table '${tableName}' not found. Import or create it first.`, plan);
  let columns: string[];
  if (m[3] !== undefined && m[3].trim() !== '') {
    columns = at(sql, m, 3)
      .split(',')
      .map((c) => c.trim().toLowerCase())
      .filter(Boolean);
  } else {
    columns = schema.columns.filter((c) => /^(TEXT|VARCHAR)/i.test(c.type)).map((c) => c.name);
  }
  if (columns.length === 0) return error('No TEXT columns found to embed; specify columns explicitly.', plan);
  const count = await indexTableRows(tableName, rows, columns);
  return one(
    [
      ['operation', 'CREATE VECTOR INDEX'],
      ['index', index],
      ['table', tableName],
      ['documents_indexed', count],
      ['embedding_model', isModelReady() ? 'MiniLM-L6-v2' : 'TF-IDF fallback'],
    ],
    `${plan} ${index} ON ${tableName} -> EMBED ${count} ROWS`,
  );
}

// A statement naming a table that neither the page nor the samples hold.
function unknownTable(sql: string, upper: string): Answer | null {
  const cteNames = new Set([...upper.matchAll(/(?:\bWITH|,)\s*([A-Z0-9_]+)\s+AS\s*\(/g)].map((c) => c[1].toLowerCase()));
  const re = /\b(?:FROM|JOIN|INTO|UPDATE|TABLE)\s+([A-Z_][A-Z0-9_.$]*)/dg;
  let m: RegExpExecArray | null;
  while ((m = re.exec(upper))) {
    const name = at(sql, m, 1);
    const lower = name.toLowerCase();
    if (!tableMap.has(lower) && !cteNames.has(lower) && !sampleTables().some((t) => t.name === lower)) return missingTable(name);
  }
  return null;
}
