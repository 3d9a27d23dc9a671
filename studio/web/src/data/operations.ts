// The database module's operations on its lists, each ending in the toast text it shows.
import type { Row, StudioTable } from '../types';
import { normalizeDatabaseName, normalizeTableName } from './names';
import { countOf, groupDigits, sizeText } from './numbers';
import { starterColumns } from '../demo/interpreter';

export interface CreateDatabaseOutcome {
  name: string;
  vaults: string[];
  /** False when a passphrase was typed: the list keeps the name but nothing else changes. */
  activate: boolean;
  toast: string;
}

export function createDatabase(raw: string, passphrase: string, vaults: string[]): CreateDatabaseOutcome | null {
  const name = normalizeDatabaseName(raw);
  if (!name) return null;
  const list = vaults.includes(name) ? vaults : [...vaults, name];
  if (passphrase) {
    return { name, vaults: list, activate: false, toast: `Encryption is only available in the native engine. Use: quorvel init ${name} --password` };
  }
  return { name, vaults: list, activate: true, toast: `Created '${name}'. Run CREATE TABLE or import a file to add data.` };
}

export function newStarterTable(raw: string): { schema: StudioTable; rows: Row[]; toast: string } | null {
  const name = normalizeTableName(raw);
  if (!name) return null;
  return {
    schema: {
      id: name,
      name,
      kind: 'table',
      columns: starterColumns(),
      rowCount: 0,
      sizeBytes: 4096,
      description: `Custom table '${name}' created in QuorvelDB vault`,
    },
    rows: [],
    toast: `Table '${name}' created with 3 starter columns. Edit the schema with CREATE / ALTER in the SQL Workbench.`,
  };
}

/** The list with `table` in place of a listed table of the same name, else appended. */
export function replaceOrAppend(list: StudioTable[], table: StudioTable): StudioTable[] {
  const key = table.name.toLowerCase();
  const i = list.findIndex((t) => t.name.toLowerCase() === key);
  if (i < 0) return [...list, table];
  const out = list.slice();
  out[i] = table;
  return out;
}

/** A table made by a CREATE TABLE statement joins the list only when its name is not listed. */
export function appendIfMissing(list: StudioTable[], table: StudioTable): StudioTable[] {
  const key = table.name.toLowerCase();
  return list.some((t) => t.name.toLowerCase() === key) ? list : [...list, table];
}

/**
 * "Imported 5 rows into 'people'; replaced table 'people', which held 7 rows. Names used: ..."
 * (`replaced`: the rows of the table it replaced, when there was one; `namesNote`: the names used
 * that differ from the file's).
 */
export function importedRowsToast(n: number, name: string, replaced?: number | null, namesNote = ''): string {
  const held = replaced === undefined || replaced === null ? '' : `; replaced table '${name}', which held ${countOf(replaced, 'row')}`;
  return `Imported ${countOf(n, 'row')} into '${name}'${held}.${namesNote ? ` ${namesNote}` : ''}`;
}
export const schemasToast = (n: number) => `Reloaded ${countOf(n, 'table schema')} from JSON.`;
export const scriptToast = (n: number, failed = 0) =>
  `Ran ${countOf(n, 'SQL statement')}${failed === 0 ? '' : `; ${groupDigits(failed)} failed`}.`;

/** A statement of a pasted or imported script that failed: its place (from 1), its text and the engine's message. */
export interface ScriptFailure {
  statement: number;
  sql: string;
  error: string;
}

/** What the last script came to, for the workbench: how many statements ran and which failed. */
export interface ScriptReport {
  ran: number;
  failures: ScriptFailure[];
}
export const exportToast = (rows: number, file: string, bytes: number, where?: string) =>
  `Exported ${countOf(rows, 'row')} to Studio JSON file ${file} (${sizeText(bytes)}). This is not a native .quorv database file.${where ? ` ${where}` : ''}`;

// The engine's words as a sentence of the page's text.
const asSentence = (words: string) => (/[.!?…]$/.test(words) ? words : `${words}.`);

/**
 * The side panel's line while the engine's tables of `db` cannot be listed: the engine's (or the
 * service's) words, and, for a refusal that ends with another client's transaction, that the
 * page asks again by itself.
 */
export const unlistedPanelText = (db: string, why: string, refused: boolean) =>
  `The tables of ${db} cannot be listed: ${asSentence(why)}${refused ? ' This list is read again every few seconds, and when you come back to this tab.' : ''}`;

/** Under the engine's totals while its rows could not be counted: why, and when they are counted again. */
export const uncountedText = (db: string, why: string, refused: boolean) =>
  `The rows of ${db} could not be counted: ${asSentence(why)}${refused ? ' They are counted again every few seconds, and when you come back to this tab.' : ''}`;

/** The toast of an Export whose engine tables could not be read: nothing was written. */
export const unlistedExportToast = (db: string, why: string) =>
  `Nothing was exported: the tables of ${db} could not be read. ${asSentence(why)}`;

/**
 * Where a download lands. The page hands the file over and never sees the path: the window
 * saves it in the user's download folder (renaming it when the name is taken), a browser in
 * the folder its own settings name.
 */
export function downloadPlace(desktop: boolean): string {
  return desktop
    ? 'Saved in your download folder (the XDG download directory, else ~/Downloads); a name already taken there gets a number added, e.g. "name (1).json".'
    : "Your browser saved it as a download: its download list shows the folder.";
}
export const studioImportToast = (tables: number, rows: number, file: string) =>
  `Imported ${countOf(tables, 'table')} (${countOf(rows, 'row')}) from '${file}'.`;
export const sampleToast = (tables: number, docs: number) => `Sample data loaded: ${countOf(tables, 'table')}, ${countOf(docs, 'document')}.`;
export const DELETE_ALL_QUESTION = 'Delete all tables in this vault? This cannot be undone.';
export const VAULT_CLEARED = 'Vault cleared.';

/** What "Delete all tables" acts on: the page's listed tables, and the engine's when one runs the SQL. */
export interface DeleteAllScope {
  pageTables: number;
  /** The engine's database and its table count; null where no engine runs the SQL. */
  engine: { db: string; tables: number } | null;
}

const tablesWord = (n: number) => countOf(n, 'table');

// The engine's tables are a real database's; a button of the page's own list never drops them.
const engineKept = (engine: { db: string; tables: number }) =>
  engine.tables === 0 ? `the engine's database ${engine.db}, which has no tables` : `the engine's ${tablesWord(engine.tables)} in ${engine.db}, rows and all`;

/** The question before "Delete all tables": exactly what goes and what stays. */
export function deleteAllQuestion({ pageTables, engine }: DeleteAllScope): string {
  const removes =
    pageTables === 0
      ? 'No page tables are listed, so none is removed.'
      : `This removes the ${engine ? `${tablesWord(pageTables).replace('table', 'page table')} (not in the engine)` : `${tablesWord(pageTables)} listed in the side panel`} and the rows this page stored for them.`;
  const kept = engine ? `${engineKept(engine)}${engine.tables > 0 ? ' (drop one with DROP TABLE in the SQL Workbench)' : ''}, and ` : '';
  return (
    `${DELETE_ALL_QUESTION.replace(' This cannot be undone.', '')} ${removes} Kept: ${kept}the graph and vector collections (Graph Visualizer, Vector Explorer).` +
    ' The five sample tables come back with "Load sample data" or a reload. This cannot be undone.'
  );
}

/** The toast after "Delete all tables". */
export function vaultClearedToast({ pageTables, engine }: DeleteAllScope): string {
  const removed = `Removed ${tablesWord(pageTables)} from the page's list`;
  return `${VAULT_CLEARED} ${removed}${engine ? `; kept ${engineKept(engine)}` : ''}.`;
}
