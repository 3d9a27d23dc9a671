// Reading tables from CSV, JSON and Studio export files, and writing the export file.
// Everything here is pure: callers store the results and show the toasts.
import type { Row, RowValue, StudioColumn, StudioTable } from '../types';
import { CsvReader, csvValueText, type CsvRecord } from './csv';
import { exportFileName, importColumnNames, importNamesNote, importTableName } from './names';
import { countOf, readNumber } from './numbers';
import { isRowObject, isSchemaLike, toStudioTable } from './schema';
import { bareRow } from './storage';

export const MAX_IMPORT_BYTES = 52_428_800;
export const EXPORT_FORMAT = 'quorvel-studio-export';
export const EXPORT_SUFFIX = '.quorvstudio.json';

export interface ImportedTable {
  schema: StudioTable;
  rows: Row[];
  /** The names used that differ from the file's, as the toast says it ("" when none does). */
  namesNote?: string;
}

export type ImportKind = 'studio' | 'csv' | 'json' | 'sql';

/**
 * Where the desktop window runs: the `quorvel` tool beside it ("" when not found), its open
 * database's full path (":memory:", or "" when not known) and whether that one is encrypted.
 */
export interface WindowTool {
  tool: string;
  database: string;
  encrypted: boolean;
}

/** The window's `quorvel_tool` reply as a WindowTool; what it does not say is left out. */
export function readWindowTool(reply: unknown): WindowTool {
  const o = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  return {
    tool: typeof o.tool === 'string' ? o.tool : '',
    database: typeof o.database === 'string' ? o.database : '',
    encrypted: o.encrypted === true,
  };
}

// A word of a command line as a POSIX shell reads it.
function shellWord(word: string): string {
  return /^[\w@%+=:,./-]+$/u.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

/**
 * The refusal text for a file that must not be read, or null. In the desktop window (`window`)
 * a file too big says where the `quorvel` tool is and the command for the open database: its
 * file by full path (run from any folder, it reaches that file), with `--password` when it is
 * encrypted (the tool then asks for the passphrase; the page never writes one).
 */
export function refuseImportFile(name: string, size: number, window?: WindowTool): string | null {
  if (size > MAX_IMPORT_BYTES && window) {
    const tool = window.tool ? shellWord(window.tool) : 'quorvel';
    const where = window.tool ? `the quorvel tool at ${window.tool}` : 'the quorvel tool (built and installed beside quorvel-studio)';
    const onFile = window.database !== '' && window.database !== ':memory:';
    const db = onFile ? shellWord(window.database) : '<database.quorv>';
    const table = importTableName(tableNameOfFile(name));
    const held = onFile ? ', after opening another database here (the window holds this one)' : '';
    const asks = onFile && window.encrypted ? '; the database is encrypted, so the tool asks for its passphrase' : '';
    return `'${name}' is ${(size / 1048576).toFixed(1)} MB — too large to import in the window (at most 50 MB). Import it with ${where}${held}${asks}: ${tool} import csv <path of ${name}> --table ${shellWord(table)} --db ${db}${onFile && window.encrypted ? ' --password' : ''}`;
  }
  if (size > MAX_IMPORT_BYTES) {
    return `'${name}' is ${(size / 1048576).toFixed(1)} MB — too large for in-browser parsing. Import big files with the native CLI: quorvel import csv <file.csv> --table <table> --db <database.quorv>`;
  }
  if (extensionOf(name) === 'quorv') {
    return 'Native .quorv database files cannot be opened in this browser demo. Use the native CLI or local server.';
  }
  return null;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function importKindOf(fileName: string): ImportKind {
  if (fileName.toLowerCase().endsWith(EXPORT_SUFFIX)) return 'studio';
  const ext = extensionOf(fileName);
  return ext === 'json' ? 'json' : ext === 'sql' ? 'sql' : 'csv';
}

/** The file name without its last extension. */
export function tableNameOfFile(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot <= 0 ? fileName : fileName.slice(0, dot);
}

function cleanValue(v: string): RowValue {
  if (v === '') return '';
  const n = readNumber(v);
  return n === null ? v : n;
}

function typeOf(v: unknown): string {
  if (typeof v === 'number') return Number.isInteger(v) ? 'INTEGER' : 'REAL';
  return 'TEXT';
}

function columnsFrom(names: string[], first: Row | undefined): StudioColumn[] {
  return names.map((name, i) => ({
    name,
    type: typeOf(first?.[name]),
    primaryKey: i === 0,
    nullable: true,
    indexed: i === 0,
  }));
}

/** The name an import makes its table under; an empty one is refused. */
function tableNameFor(rawName: string): string {
  const name = importTableName(rawName);
  if (name === '') throw new Error('The table name is empty');
  return name;
}

/**
 * The table a CSV text makes, read in pieces as they come (a file is never held whole): the
 * header names the columns, the first data row gives their types, and every later piece gives
 * its rows. The outcome is the same however the text is cut. A refusal (a ragged row, a quote
 * never closed, no data row) is thrown by `finish`, the one that the whole text would show first:
 * after a ragged row no more rows are given, but the rest is still read, since a quote never
 * closed anywhere in the text is what it is refused for.
 */
export class CsvTableReader {
  readonly name: string;
  private readonly csv = new CsvReader();
  private headers: string[] | null = null;
  private names: string[] = [];
  private columnList: StudioColumn[] | null = null;
  private refusal: string | null = null;
  private count = 0;

  constructor(private readonly rawName: string) {
    this.name = tableNameFor(rawName);
  }

  /** Reads one piece of text; the data rows it completed (none once a row was refused). */
  push(text: string): Row[] {
    return this.rowsOf(this.csv.push(text));
  }

  /** Ends the text: the last rows, or the refusal of the whole text. */
  finish(): Row[] {
    const rows = this.rowsOf(this.csv.finish());
    if (this.refusal !== null) throw new Error(this.refusal);
    if (this.count === 0) throw new Error('CSV needs a header row and at least one data row.');
    return rows;
  }

  /** The columns, known once the first data row was read (null before). */
  get columns(): StudioColumn[] | null {
    return this.columnList;
  }

  /** The data rows read so far. */
  get rowCount(): number {
    return this.count;
  }

  /** The table's entry for the rows read so far. */
  schema(): StudioTable {
    return {
      id: this.name,
      name: this.name,
      kind: 'table',
      columns: this.columnList ?? [],
      rowCount: this.count,
      sizeBytes: Math.max(96 * this.count, 4096),
      description: `Imported CSV '${this.name}' (${countOf(this.count, 'row')})`,
    };
  }

  /** The names used that differ from the file's. */
  namesNote(): string {
    return importNamesNote(this.rawName, this.name, this.headers ?? [], this.names);
  }

  private rowsOf(records: CsvRecord[]): Row[] {
    const rows: Row[] = [];
    for (const rec of records) {
      if (this.refusal !== null) break;
      if (this.headers === null) {
        this.headers = rec.fields.map(csvValueText);
        this.names = importColumnNames(this.headers);
        continue;
      }
      const columns = this.names;
      // A value past the header's last column would be lost.
      let width = rec.fields.length;
      while (width > columns.length && rec.fields[width - 1].text.trim() === '') width--;
      if (width > columns.length) {
        this.refusal = `CSV line ${rec.line} has ${width} values, more than the ${columns.length} columns of the header.`;
        break;
      }
      const row: Row = Object.create(null);
      for (let c = 0; c < columns.length; c++) row[columns[c]] = c < rec.fields.length ? cleanValue(csvValueText(rec.fields[c])) : '';
      if (this.columnList === null) this.columnList = columnsFrom(columns, row);
      this.count++;
      rows.push(row);
    }
    return rows;
  }
}

export function tableFromCsv(rawName: string, text: string): ImportedTable {
  const reader = new CsvTableReader(rawName);
  const rows = reader.push(text);
  for (const row of reader.finish()) rows.push(row);
  return { schema: reader.schema(), rows, namesNote: reader.namesNote() };
}

export type JsonImport = { kind: 'schemas'; tables: StudioTable[] } | { kind: 'table'; table: ImportedTable };

export function importJson(rawName: string, text: string): JsonImport {
  const data: unknown = JSON.parse(text);
  if (!Array.isArray(data)) throw new Error('Expected a JSON array of objects, e.g. [{...}, {...}]');
  const first = data[0] as Record<string, unknown> | undefined;
  if (isRowObject(first) && Object.prototype.hasOwnProperty.call(first, 'kind') && Object.prototype.hasOwnProperty.call(first, 'columns')) {
    if (!data.every(isSchemaLike)) throw new Error('Malformed Studio export schema');
    return { kind: 'schemas', tables: data.map(toStudioTable) };
  }
  if (data.length === 0 || !data.every(isRowObject)) throw new Error('Expected a JSON array of objects, e.g. [{...}, {...}]');
  const rows = (data as Record<string, unknown>[]).map(bareRow);
  const name = tableNameFor(rawName);
  return {
    kind: 'table',
    table: {
      schema: {
        id: name,
        name,
        kind: 'table',
        columns: columnsFrom(Object.keys(data[0] as object), rows[0]),
        rowCount: rows.length,
        sizeBytes: Math.max(128 * rows.length, 4096),
        description: `Imported JSON '${name}' (${countOf(rows.length, 'row')})`,
      },
      rows,
    },
  };
}

/**
 * Statements of a pasted or imported SQL script: split at ";" outside what the engine's lexer
 * reads as one token or a comment, i.e. '...' and "..." literals (a doubled quote, \' and \\
 * inside do not end one), "--" line comments and block comments from slash-star to star-slash.
 * Comments are left out (the engine skips them anyway), and so are parts with nothing else in
 * them. An unclosed literal or comment runs to the end of the text, which the engine then refuses
 * as it stands.
 */
export function splitSqlScript(text: string): string[] {
  const out: string[] = [];
  let part = '';
  let from = 0; // start of the text not yet copied into `part`
  const n = text.length;
  let i = 0;
  const end = () => {
    const s = part.trim();
    if (s !== '') out.push(s);
    part = '';
  };
  while (i < n) {
    const c = text[i];
    if (c === "'" || c === '"') {
      let j = i + 1;
      while (j < n) {
        if (text[j] === '\\' && j + 1 < n && (text[j + 1] === c || text[j + 1] === '\\')) j += 2;
        else if (text[j] === c && text[j + 1] === c) j += 2;
        else if (text[j] === c) break;
        else j++;
      }
      i = Math.min(j + 1, n);
    } else if (c === '-' && text[i + 1] === '-') {
      part += text.slice(from, i);
      const lf = text.indexOf('\n', i + 2);
      i = lf < 0 ? n : lf;
      from = i;
    } else if (c === '/' && text[i + 1] === '*') {
      part += `${text.slice(from, i)} `;
      const close = text.indexOf('*/', i + 2);
      i = close < 0 ? n : close + 2;
      from = i;
    } else if (c === ';') {
      part += text.slice(from, i);
      end();
      i++;
      from = i;
    } else {
      i++;
    }
  }
  part += text.slice(from);
  end();
  return out;
}

export interface StudioExportRead {
  tables: ImportedTable[];
  vaultName: string;
  createdAt: string;
}

function own(o: object, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(o, key) ? (o as Record<string, unknown>)[key] : undefined;
}

export function readStudioExport(text: string): StudioExportRead {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error('Invalid Studio export JSON');
  }
  return studioExportFrom(data);
}

/**
 * A ".json" file that is a Studio export by its content, read as one; null for any other text. A
 * browser numbers a second download of "db.quorvstudio.json" as "db.quorvstudio (1).json", and a
 * user may rename the file: what it holds says what it is.
 */
export function studioExportByContent(text: string): StudioExportRead | null {
  if (!/^\uFEFF?\s*\{/.test(text.slice(0, 256))) return null;
  let data: unknown;
  try {
    data = JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch {
    return null;
  }
  return isRowObject(data) && own(data, 'format') === EXPORT_FORMAT ? studioExportFrom(data) : null;
}

function studioExportFrom(data: unknown): StudioExportRead {
  if (!isRowObject(data) || own(data, 'format') !== EXPORT_FORMAT || own(data, 'version') !== 1) {
    throw new Error('Unsupported file: expected a Quorvel Studio JSON export');
  }
  const schemas = own(data, 'schemas');
  const rowsByTable = own(data, 'rowsByTable');
  if (!Array.isArray(schemas) || !isRowObject(rowsByTable)) {
    throw new Error('Malformed Studio export: schemas and rowsByTable are required');
  }
  if (!schemas.every(isSchemaLike)) throw new Error('Malformed Studio export schema');
  const tables: ImportedTable[] = [];
  for (const s of schemas) {
    const schema = toStudioTable(s);
    const raw = own(rowsByTable, schema.name.toLowerCase());
    if (raw !== undefined && (!Array.isArray(raw) || !raw.every(isRowObject))) {
      throw new Error(`Malformed row data for table ${schema.name}`);
    }
    const rows = ((raw as Record<string, unknown>[] | undefined) ?? []).map(bareRow);
    tables.push({ schema: { ...schema, rowCount: rows.length }, rows });
  }
  const vaultName = own(data, 'vaultName');
  const createdAt = own(data, 'createdAt');
  return {
    tables,
    vaultName: typeof vaultName === 'string' ? vaultName : '',
    createdAt: typeof createdAt === 'string' ? createdAt : '',
  };
}

export interface StudioExportWrite {
  fileName: string;
  text: string;
  rowCount: number;
}

export function writeStudioExport(
  vaultName: string,
  listed: StudioTable[],
  map: ReadonlyMap<string, { schema: StudioTable; rows: Row[] }>,
  now: Date = new Date(),
): StudioExportWrite {
  const schemas = map.size > 0 ? [...map.values()].map((t) => t.schema) : listed;
  const rowsByTable: Record<string, Row[]> = Object.create(null);
  let rowCount = 0;
  for (const [name, t] of map) {
    rowsByTable[name] = t.rows;
    rowCount += t.rows.length;
  }
  const file = {
    format: EXPORT_FORMAT,
    version: 1,
    vaultName,
    createdAt: now.toISOString(),
    encrypted: false,
    schemas,
    rowsByTable,
  };
  return { fileName: exportFileName(vaultName), text: JSON.stringify(file, null, 2), rowCount };
}
