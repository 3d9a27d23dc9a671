import { useCallback, useEffect, useMemo, useRef, useState, type ComponentType, type KeyboardEvent } from 'react';
import { Bot, Database, Download, FolderTree, Play, Plus, Table2, Trash2, Upload, Network, Boxes } from 'lucide-react';
import type { AiTabId } from './AiGuru';
import type { QueryResult, Row, StudioTable } from '../types';
import { dbMounts } from './mounts';
import { Toast, useToast } from './Toast';
import { useConfirm } from './ConfirmDialog';
import { TableView, type TableViewProps } from './TableView';
import { runSql } from '../backend/runSql';
import { ListingRefused, listEngineTables, retryRefusedListing, sqlRunsOnEngine, writeTableToEngine, type EngineWrite } from '../backend/engineTables';
import { databaseFileName, engineTablesWithRows } from '../backend/engineData';
import { hasDesktopShell, invokeDesktop } from '../backend/desktop';
import { currentBackendMode, currentSqlSource, detectBackendMode } from '../backend/mode';
import { wasmEngine } from '../backend/engineSeam';
import { serviceDatabaseNotice } from '../backend/fetchTimeout';
import { activeDatabase } from './activeDatabase';
import { isLoopbackHost } from './locality';
import { asksForPassphrase, desktopDatabase, desktopDatabaseEncrypted, DESKTOP_MEMORY_DB, ensureDesktopDatabase, openDesktopDatabase } from '../backend/desktopDb';
import { UnlockDatabaseForm } from './UnlockDatabaseForm';
import { savedWhere } from '../views/db/logic/downloads';
import { useStore, useWindowEvent } from '../views/db/store';
import { TransactionNotice } from './TransactionNotice';
import { askWindowTransaction, rollBackForSwitch, transactionSwitchQuestion } from '../backend/openTransaction';
import { PageMemoryNotice } from './PageMemoryNotice';
import { keepInBrowser, notKeptText } from '../backend/pageMemory';
import { importRefusal, importShare, runImport, runningImport, type ImportLease } from '../backend/importLease';
import { RUNNING_STATUS, runWorkbenchSql, selectTableSql, statusLine } from '../views/db/logic/workbench';
import { updateSession, workbenchRuns, workbenchSession } from '../views/db/workbenchState';
import { loadCustomTables, loadTableList, loadVaultList, persistTable, removeStoredTables, removeTableList, saveTableList, saveVaultList, tableMap } from '../data/storage';
import { sampleTables } from '../data/samples';
import { FileReadError, filePieces, importCsvToEngine, PIECE_BYTES, readCsvRows, textPieces } from '../data/csvImport';
import { publishSampleVectors } from '../data/vectors';
import {
  importJson,
  importKindOf,
  readStudioExport,
  readWindowTool,
  MAX_IMPORT_BYTES,
  refuseImportFile,
  studioExportByContent,
  splitSqlScript,
  CsvTableReader,
  tableNameOfFile,
  writeStudioExport,
  type ImportedTable,
  type StudioExportRead,
} from '../data/imports';
import {
  appendIfMissing,
  createDatabase,
  deleteAllQuestion,
  exportToast,
  importedRowsToast,
  newStarterTable,
  replaceOrAppend,
  sampleToast,
  schemasToast,
  scriptToast,
  studioImportToast,
  unlistedExportToast,
  unlistedPanelText,
  vaultClearedToast,
  type DeleteAllScope,
  type ScriptFailure,
  type ScriptReport,
} from '../data/operations';

/** What storing a table in the engine came to: the rows it holds and those of the table it replaced. */
interface Stored {
  rows: number;
  replaced: number | null;
}

export type DbTabId = 'sql' | 'graph' | 'vector' | 'inventory' | 'storage';

export const DB_TABS: ReadonlyArray<{ id: DbTabId; title: string }> = [
  { id: 'sql', title: 'SQL Workbench' },
  { id: 'graph', title: 'Graph Visualizer' },
  { id: 'vector', title: 'Vector Explorer' },
  { id: 'inventory', title: 'Data Inventory' },
  { id: 'storage', title: 'Storage Diagnostics' },
];

export const IMPORT_ACCEPT = '.quorvstudio.json,.csv,.json,.sql,.txt';

/** What a mounted tab of the database module receives from the frame. */
export interface DbTabProps {
  tables: StudioTable[];
  /** True when an engine runs the SQL: then only its tables (inEngine) answer SQL. */
  engineWorld: boolean;
  /** Why the engine's tables could not be listed (last time they were asked for), or null. */
  engineUnlisted?: string | null;
  selectedTable: StudioTable | null;
  activeDb: string;
  /** True when the active database is an encrypted file (what leaves it is written in plain text). */
  encrypted: boolean;
  /** The last SQL result shown in the workbench, if any. */
  result: QueryResult | null;
  /** The failed statements of the last pasted or imported script, until another statement runs. */
  scriptReport: ScriptReport | null;
  /** True while a statement runs. */
  running: boolean;
  /** How many statements have finished on this screen (marks each new result). */
  runCount: number;
  /** The workbench's editor text and its setter. */
  sqlText: string;
  setSqlText: (sql: string) => void;
  /** Runs one SQL text the way the workbench does and shows its result (refused while an import runs). */
  runQuery: (sql: string, lease?: ImportLease) => Promise<QueryResult | null>;
  /** Adds a table to the list (a listed table of the same name is replaced) and stores the list. */
  addTable: (table: StudioTable) => void;
  selectTable: (table: StudioTable) => void;
  openTab: (tab: DbTabId) => void;
  openAi: (tab?: AiTabId) => void;
  showToast: (text: string) => void;
  /** The frame's virtualised table view, for results of any size. */
  TableView: ComponentType<TableViewProps>;
}

export interface TableViewFrameProps {
  result: QueryResult;
}


const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function downloadText(fileName: string, text: string | Blob, type: string): number {
  const blob = new Blob([text], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return blob.size;
}

export function DatabaseStudio({ onOpenAi }: { onOpenAi: (tab?: AiTabId) => void }) {
  const [tables, setTables] = useState<StudioTable[]>(() => loadTableList());
  const [vaults, setVaults] = useState<string[]>(() => loadVaultList());
  const activeDb = useStore(activeDatabase);
  const setActiveDb = activeDatabase.set;
  const [selectedName, setSelectedName] = useState<string | null>(() => tables[0]?.name ?? null);
  const [tab, setTab] = useState<DbTabId>('sql');
  const [filter, setFilter] = useState('');
  // The editor's text and result outlive this frame (a switch to the AI module unmounts it).
  const { sqlText, result, running, runCount } = useStore(workbenchSession);
  const setSqlText = useCallback((text: string) => updateSession({ sqlText: text }), []);
  const [scriptReport, setScriptReport] = useState<ScriptReport | null>(null);
  const scripting = useRef(false);
  // The tables of the engine that runs the SQL; null while the demo interpreter does, or while
  // they could not be read yet.
  const [engineTables, setEngineTables] = useState<StudioTable[] | null>(null);
  // Why the last reading of them failed (the service's words), and whether it was a refusal that
  // ends with another client's transaction; null once a reading succeeds.
  const [unlisted, setUnlisted] = useState<{ why: string; refused: boolean } | null>(null);
  const listingRun = useRef(0);
  const [form, setForm] = useState<'none' | 'database' | 'table' | 'paste'>('none');
  // An encrypted file the window asks the passphrase of, and why (first ask or a wrong one).
  const [unlock, setUnlock] = useState<{ path: string; message: string } | null>(null);
  const [ready, setReady] = useState(false);
  const { toast, show } = useToast();
  // The local service says once what its open of a database set aside.
  useEffect(
    () =>
      serviceDatabaseNotice.subscribe(() => {
        const notice = serviceDatabaseNotice.get();
        if (notice) show(`${notice}.`);
      }),
    [show],
  );
  const { confirm, dialog } = useConfirm();
  const fileInput = useRef<HTMLInputElement>(null);
  const tablesRef = useRef(tables);
  tablesRef.current = tables;
  // In the desktop window the picker opens real database files in the window's native engine.
  const desktop = hasDesktopShell();
  const desktopDb = useStore(desktopDatabase) || DESKTOP_MEMORY_DB;
  const shownDb = desktop ? desktopDb : activeDb;
  const encrypted = useStore(desktopDatabaseEncrypted) && desktop;

  // While an import runs it owns the database: what would write to it, or replace it, is refused
  // with a text that says so (statements are refused by runSql itself).
  const refusedForImport = useCallback((): boolean => {
    const refusal = importRefusal();
    if (refusal !== null) show(refusal);
    return refusal !== null;
  }, [show]);

  // The last export's file name and toast: the window may write it under another name (a taken
  // name gets a number), and then says so; the toast then names the file written.
  const lastExport = useRef<{ name: string; toast: (written: string) => string } | null>(null);
  useWindowEvent('quorvel_download_saved', (e) => {
    const { name, written } = (e as CustomEvent<{ name?: unknown; written?: unknown }>).detail ?? {};
    const last = lastExport.current;
    // A download of the same name that ended later (the one before) says its own name: kept.
    if (!last || name !== last.name || typeof written !== 'string' || written === name) return;
    lastExport.current = null;
    show(last.toast(written));
  });

  // The window says when it could not save a file the page handed it.
  useWindowEvent('quorvel_download_dropped', (e) => {
    const name = (e as CustomEvent<{ name?: unknown }>).detail?.name;
    show(`The window could not save ${typeof name === 'string' ? name : 'the file'} in your download folder: nothing was saved.`);
  });

  useEffect(() => {
    if (desktop) void ensureDesktopDatabase().catch((e) => show(`The native engine could not open ${DESKTOP_MEMORY_DB}: ${messageOf(e)}`));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Reads the engine's tables into the side panel: the list read, or the reason it could not be
  // read (shown in the panel; Export then writes nothing). Only the latest reading is shown.
  const refreshEngineTables = useCallback(async (): Promise<StudioTable[] | null | Error> => {
    const run = ++listingRun.current;
    try {
      const list = await listEngineTables(activeDb);
      if (run === listingRun.current) {
        setEngineTables(list);
        setUnlisted(null);
      }
      return list;
    } catch (e) {
      const error = e instanceof Error ? e : new Error(String(e));
      console.warn('[QuorvelStudio] engine tables could not be listed', e);
      if (run === listingRun.current) setUnlisted({ why: error.message, refused: error instanceof ListingRefused });
      return error;
    }
  }, [activeDb]);

  // A refused listing is read again (lightly, while the page is shown, and when the user comes
  // back to it) until the other client's transaction has ended.
  const listingRefused = unlisted?.refused === true;
  useEffect(() => {
    if (!listingRefused) return;
    return retryRefusedListing(async () => (await refreshEngineTables()) instanceof ListingRefused);
  }, [listingRefused, refreshEngineTables]);

  useEffect(() => {
    if (desktop) void ensureDesktopDatabase().then(refreshEngineTables, () => {});
  }, [desktop, refreshEngineTables]);

  // The local service keeps its databases between page lives: where it runs the SQL, the side
  // panel lists the active database's tables from the start. Where an engine runs the SQL, a
  // switch of database lists the tables of the database switched to.
  useEffect(() => {
    if (desktop || (!isLoopbackHost() && currentBackendMode() === null)) return;
    void detectBackendMode().then((mode) => (mode.mode !== 'client' ? refreshEngineTables() : undefined));
  }, [desktop, refreshEngineTables]);

  // Opening another database in the window closes the one open, and with it a transaction open
  // there: asked first, as the window's close asks; the window's reply says it was rolled back.
  const openInDesktop = useCallback(
    async (path: string, passphrase = '') => {
      if (refusedForImport()) return;
      await askWindowTransaction();
      const question = transactionSwitchQuestion(path);
      if (question !== null && !(await confirm({ message: question, confirmLabel: 'Open anyway', cancelLabel: 'Stay', destructive: true }))) return;
      // An import may have begun while the question was open.
      if (refusedForImport()) return;
      try {
        const notice = await openDesktopDatabase(path, passphrase);
        setUnlock(null);
        if (!vaults.includes(path)) {
          const v = [...vaults, path];
          setVaults(v);
          saveVaultList(v);
        }
        updateSession({ result: null });
        void refreshEngineTables();
        show(notice ? `Opened '${path}' in the native engine. ${notice}.` : `Opened '${path}' in the native engine.`);
      } catch (e) {
        const message = messageOf(e);
        if (asksForPassphrase(message)) setUnlock({ path, message });
        else show(`Could not open '${path}': ${message}`);
      }
    },
    [confirm, refreshEngineTables, refusedForImport, show, vaults],
  );

  // On the local service, switching the page to another database leaves its transaction where no
  // statement of the page reaches it: asked first; a "yes" rolls it back. Whether the page may
  // switch, and the words to say once it has.
  const leaveTransactionFor = useCallback(
    async (target: string): Promise<{ go: boolean; said: string }> => {
      const question = transactionSwitchQuestion(target);
      if (question === null) return { go: true, said: '' };
      if (!(await confirm({ message: question, confirmLabel: 'Switch anyway', cancelLabel: 'Stay', destructive: true }))) return { go: false, said: '' };
      if (refusedForImport()) return { go: false, said: '' };
      const out = await rollBackForSwitch(target, (sql, db) => runSql(sql, db));
      return { go: out.switched, said: out.said };
    },
    [confirm, refusedForImport],
  );
  const switchActiveDb = useCallback(
    async (target: string) => {
      if (refusedForImport() || target === activeDatabase.get()) return;
      const leave = await leaveTransactionFor(target);
      if (leave.go) setActiveDb(target);
      if (leave.said) show(leave.said);
    },
    [leaveTransactionFor, refusedForImport, setActiveDb, show],
  );

  useEffect(() => {
    let alive = true;
    void loadCustomTables()
      .then((engineKept) => {
        // Tables kept for the engine module go into it now (not at the first statement), so the
        // side panel lists them from the start.
        if (engineKept > 0 && !desktop) void listKeptTables();
      })
      .finally(() => alive && setReady(true));
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Once the kept tables are in the engine module: listed, and those that could not go in said.
  const listKeptTables = useCallback(async () => {
    if ((await detectBackendMode()).mode !== 'wasm') return;
    const report = await wasmEngine().restored?.();
    void refreshEngineTables();
    if (!report) return;
    const lines = report.failed.map((f) => `Could not load the kept table '${f.table}' (${f.db}) into the engine: ${f.error}.`);
    if (report.unreadable !== null) lines.push(`Could not read the tables kept in this browser: ${report.unreadable}.`);
    if (lines.length > 0) show(`${lines.join(' ')} What is kept stays in this browser's storage.`);
  }, [refreshEngineTables, show]);

  const commitTables = useCallback((list: StudioTable[]) => {
    tablesRef.current = list;
    setTables(list);
    saveTableList(list);
  }, []);

  const selectedTable = useMemo(
    () => (engineTables ?? []).find((t) => t.name === selectedName) ?? tables.find((t) => t.name === selectedName) ?? null,
    [engineTables, tables, selectedName],
  );

  const runQuery = useCallback(
    async (text: string, lease?: ImportLease): Promise<QueryResult | null> => {
      if (!text.trim()) return null;
      if (!scripting.current) setScriptReport(null);
      const run = workbenchRuns.start();
      updateSession({ running: true });
      // A thrown failure comes back as the one EXECUTION_ERROR row.
      const res = (await runWorkbenchSql(runSql, text, activeDb, tablesRef.current.length, lease))!;
      // A run that a later one overtook changes the catalog, but its result is not shown.
      if (workbenchRuns.isLatest(run)) updateSession({ running: false, result: res, runCount: workbenchSession.get().runCount + 1 });
      if (res.createdTable) commitTables(appendIfMissing(tablesRef.current, res.createdTable));
      // A statement on an engine may have changed its catalog: list what SQL now sees.
      if (res.source !== 'client' && res.error === undefined) void refreshEngineTables();
      return res;
    },
    [activeDb, commitTables, refreshEngineTables],
  );

  const selectTable = useCallback(
    (t: StudioTable) => {
      setSelectedName(t.name);
      // The graph and vector tabs show browser-kept collections, never an engine's table.
      setTab(t.inEngine ? 'sql' : t.kind === 'graph' ? 'graph' : t.kind === 'vector' ? 'vector' : 'sql');
      // Every choice runs the table's statement; the name is quoted when it is not a plain identifier.
      const sql = selectTableSql(t.name);
      setSqlText(sql);
      void runQuery(sql);
    },
    [runQuery],
  );

  const addTable = useCallback((t: StudioTable) => commitTables(replaceOrAppend(tablesRef.current, t)), [commitTables]);

  // Where an engine runs the SQL, a new table goes into that engine (CREATE TABLE and its rows in
  // one transaction, the workbench's road), so SQL sees what the side panel shows. The answer is
  // the number of rows the engine holds for it (and those of the table it replaced), or null after
  // its refusal was shown.
  const settleEngineWrite = useCallback(
    async (name: string, out: EngineWrite, failure = ''): Promise<Stored | null> => {
      await refreshEngineTables();
      if (out.ok) return { rows: out.rows, replaced: out.replaced };
      show(`${failure}Could not create '${name}' in the engine: ${out.error}`);
      return null;
    },
    [refreshEngineTables, show],
  );
  // Writes a table into the engine; an import's writes carry its lease.
  const writeInEngine = useCallback(
    (schema: StudioTable, rows: Row[], replace: boolean, db = activeDb, lease?: ImportLease): Promise<EngineWrite> =>
      writeTableToEngine((sql) => runSql(sql, db, tablesRef.current.length, { lease }), schema, rows, replace),
    [activeDb],
  );
  const createInEngine = useCallback(
    async (schema: StudioTable, rows: Row[], replace: boolean): Promise<Stored | null> =>
      settleEngineWrite(schema.name, await writeInEngine(schema, rows, replace)),
    [settleEngineWrite, writeInEngine],
  );

  // Where the demo interpreter runs the SQL, an imported table is kept in the page's storage.
  const keepOnPage = useCallback(
    async (imported: ImportedTable): Promise<void> => {
      const key = imported.schema.name.toLowerCase();
      const old = tablesRef.current.find((t) => t.name.toLowerCase() === key);
      await persistTable(imported.schema, imported.rows);
      const list = replaceOrAppend(tablesRef.current, imported.schema);
      commitTables(list);
      selectTable(imported.schema);
      show(importedRowsToast(imported.rows.length, imported.schema.name, old ? old.rowCount : null, imported.namesNote));
    },
    [commitTables, selectTable, show],
  );

  // An imported table the engine now holds: selected, and the toast says what it came to.
  const showInEngine = useCallback(
    (schema: StudioTable, out: Stored, namesNote?: string) => {
      selectTable({ ...schema, rowCount: out.rows, inEngine: true });
      show(importedRowsToast(out.rows, schema.name, out.replaced, namesNote));
    },
    [selectTable, show],
  );

  // Keeping an import on the engine module in this browser: asked for before the import lets
  // other statements in (so the rows kept are the import's), its end awaited after the import's
  // toast; a table that could not be kept is said then.
  const keepImported = useCallback(
    (names: readonly string[], keeping: ReadonlyArray<Promise<string | null>>) =>
      void Promise.all(keeping).then((whys) => {
        const lines = whys.flatMap((why, i) => (why === null ? [] : [notKeptText(names[i], why)]));
        if (lines.length > 0) show(lines.join(' '));
      }),
    [show],
  );

  /**
   * Stores an imported table where the SQL runs (a table of the same name is replaced) and shows
   * what it came to: the rows it holds, the table it replaced and the names it used.
   */
  // The import's writes run under its lease; what they came to is shown once it has ended (showing
  // selects the table, a statement of its own).
  const acceptImported = useCallback(
    async (imported: ImportedTable): Promise<void> => {
      // The engine module's table is kept in this browser before the import lets other statements in.
      const out = await runImport(imported.schema.name, 1, async (lease) => {
        lease.progress(1);
        if (!(await sqlRunsOnEngine())) return null;
        const write = await writeInEngine(imported.schema, imported.rows, true, activeDb, lease);
        return { write, keeping: write.ok ? keepInBrowser(activeDb, imported.schema) : null };
      });
      if (out === null) {
        await keepOnPage(imported);
        return;
      }
      const stored = await settleEngineWrite(imported.schema.name, out.write);
      if (stored !== null) showInEngine(imported.schema, stored, imported.namesNote);
      if (out.keeping) keepImported([imported.schema.name], [out.keeping]);
    },
    [activeDb, keepImported, keepOnPage, settleEngineWrite, showInEngine, writeInEngine],
  );

  // A CSV file or pasted text of `size` bytes or characters, read in pieces: where an engine runs
  // the SQL, its rows go there as they are read and the page never holds them all. The pieces
  // report how much was read, which the progress bar shows.
  const importCsv = useCallback(
    async (rawName: string, size: number, piecesOf: (onRead: (read: number) => void) => AsyncIterable<string> | Iterable<string>): Promise<void> => {
      const reader = new CsvTableReader(rawName);
      const db = activeDb;
      const out = await runImport(reader.name, size, async (lease): Promise<{ write: EngineWrite; keeping: Promise<string | null> | null } | { rows: Row[] }> => {
        const pieces = piecesOf((read) => lease.progress(read));
        if (await sqlRunsOnEngine()) {
          const write = await importCsvToEngine((sql) => runSql(sql, db, tablesRef.current.length, { lease }), reader, pieces);
          return { write, keeping: write.ok ? keepInBrowser(db, reader.schema()) : null };
        }
        return { rows: await readCsvRows(reader, pieces) };
      });
      if ('write' in out) {
        const stored = await settleEngineWrite(reader.name, out.write);
        if (stored !== null) showInEngine(reader.schema(), stored, reader.namesNote());
        if (out.keeping) keepImported([reader.name], [out.keeping]);
        return;
      }
      await keepOnPage({ schema: reader.schema(), rows: out.rows, namesNote: reader.namesNote() });
    },
    [activeDb, keepImported, keepOnPage, settleEngineWrite, showInEngine],
  );

  const importText = useCallback(
    async (rawName: string, kind: 'csv' | 'json' | 'sql', text: string) => {
      if (kind === 'csv') {
        await importCsv(rawName, text.length, (onRead) => textPieces(text, PIECE_BYTES, onRead));
      } else if (kind === 'json') {
        const j = importJson(rawName, text);
        if (j.kind === 'schemas') {
          commitTables(j.tables);
          setSelectedName(j.tables[0]?.name ?? null);
          show(schemasToast(j.tables.length));
        } else {
          await acceptImported(j.table);
        }
      } else {
        // Every statement runs, in order, whatever an earlier one came to; each failure is listed.
        const statements = splitSqlScript(text);
        const failures: ScriptFailure[] = [];
        scripting.current = true;
        setScriptReport(null);
        try {
          await runImport(rawName, statements.length, async (lease) => {
            for (const [i, st] of statements.entries()) {
              const r = await runQuery(st, lease);
              if (r?.error !== undefined) failures.push({ statement: i + 1, sql: st, error: r.error });
              lease.progress(i + 1);
            }
          });
        } finally {
          scripting.current = false;
        }
        setScriptReport(failures.length > 0 ? { ran: statements.length, failures } : null);
        setTab('sql');
        show(scriptToast(statements.length, failures.length));
      }
    },
    [acceptImported, commitTables, importCsv, runQuery, show],
  );

  const applyStudioExport = useCallback(
    async (read: StudioExportRead, fileName: string) => {
      const named = read.vaultName && read.vaultName !== ':memory:' ? read.vaultName : '';
      if (await sqlRunsOnEngine()) {
        // The tables go into the engine's database of the file's name (the open one in the window).
        const db = named && !desktop ? named : activeDb;
        let said = '';
        if (db !== activeDb) {
          const leave = await leaveTransactionFor(db);
          if (!leave.go) {
            show(`Nothing was imported from '${fileName}': its tables go into ${db}, and the page stayed on ${activeDb}.${leave.said ? ` ${leave.said}` : ''}`);
            return;
          }
          said = leave.said;
          setActiveDb(db);
        }
        if (named && !vaults.includes(named)) {
          const v = [...vaults, named];
          setVaults(v);
          saveVaultList(v);
        }
        const keeping: Array<Promise<string | null>> = [];
        const kept: string[] = [];
        const written = await runImport(fileName, read.tables.length, async (lease): Promise<{ held: number } | { failed: string; out: EngineWrite }> => {
          let held = 0;
          for (const [i, t] of read.tables.entries()) {
            const out = await writeInEngine(t.schema, t.rows, true, db, lease);
            if (!out.ok) return { failed: t.schema.name, out };
            keeping.push(keepInBrowser(db, t.schema));
            kept.push(t.schema.name);
            held += out.rows;
            lease.progress(i + 1);
          }
          return { held };
        });
        keepImported(kept, keeping);
        if ('failed' in written) {
          await settleEngineWrite(written.failed, written.out, 'Studio export import failed: ');
          return;
        }
        await refreshEngineTables();
        if (read.tables[0]) selectTable({ ...read.tables[0].schema, inEngine: true });
        show(said ? `${studioImportToast(read.tables.length, written.held, fileName)} ${said}` : studioImportToast(read.tables.length, written.held, fileName));
        return;
      }
      let list = tablesRef.current;
      let rows = 0;
      await runImport(fileName, read.tables.length, async (lease) => {
        for (const [i, t] of read.tables.entries()) {
          await persistTable(t.schema, t.rows);
          list = replaceOrAppend(list, t.schema);
          rows += t.rows.length;
          lease.progress(i + 1);
        }
      });
      commitTables(list);
      if (read.tables[0]) selectTable(read.tables[0].schema);
      if (read.vaultName && read.vaultName !== ':memory:') {
        setActiveDb(read.vaultName);
        if (!vaults.includes(read.vaultName)) {
          const v = [...vaults, read.vaultName];
          setVaults(v);
          saveVaultList(v);
        }
      }
      show(studioImportToast(read.tables.length, rows, fileName));
    },
    [activeDb, commitTables, desktop, keepImported, leaveTransactionFor, refreshEngineTables, selectTable, setActiveDb, settleEngineWrite, show, vaults, writeInEngine],
  );

  const importFile = useCallback(
    async (file: File) => {
      if (refusedForImport()) return;
      // In the window a file too big is sent to the quorvel tool beside it, named with its place;
      // the window says where the open database's file is.
      const windowTool = desktop && file.size > MAX_IMPORT_BYTES ? readWindowTool(await invokeDesktop<unknown>('quorvel_tool').catch(() => null)) : undefined;
      const refusal = refuseImportFile(file.name, file.size, windowTool);
      if (refusal) {
        show(refusal);
        return;
      }
      const kind = importKindOf(file.name);
      if (kind === 'csv') {
        // Read in pieces as it is imported; a read that fails midway says so as the whole read did.
        try {
          await importCsv(tableNameOfFile(file.name), file.size, (onRead) => filePieces(file, PIECE_BYTES, onRead));
        } catch (e) {
          show(e instanceof FileReadError ? `Failed to read file: ${e.message}` : `Import failed: ${messageOf(e)}`);
        }
        return;
      }
      let text: string;
      try {
        text = await file.text();
      } catch (e) {
        show(`Failed to read file: ${messageOf(e)}`);
        return;
      }
      // A ".json" may be an export by its content (a second download of one is numbered by the
      // browser after its last dot, "db.quorvstudio (1).json").
      let exported: StudioExportRead | null = null;
      try {
        exported = kind === 'studio' ? readStudioExport(text) : kind === 'json' ? studioExportByContent(text) : null;
        if (exported) await applyStudioExport(exported, file.name);
      } catch (e) {
        show(`Studio export import failed: ${messageOf(e)}`);
        return;
      }
      if (exported || kind === 'studio') return;
      try {
        await importText(tableNameOfFile(file.name), kind, text);
      } catch (e) {
        show(`Import failed: ${messageOf(e)}`);
      }
    },
    [applyStudioExport, desktop, importCsv, importText, refusedForImport, show],
  );

  // With an engine's database open, the export holds that database's tables and rows under its
  // name; the page's own tables otherwise. The engine's tables are read again first: a listing the
  // engine would not give (another client's transaction holds it) refuses the export in its words,
  // rather than write a file named after a database without its tables.
  const exportAll = useCallback(async () => {
    if (refusedForImport()) return;
    let out;
    let listed: StudioTable[] | null | Error = null;
    if (engineTables !== null || unlisted !== null || desktop || currentSqlSource() === 'native') {
      listed = await refreshEngineTables();
      if (listed instanceof Error) {
        show(unlistedExportToast(databaseFileName(shownDb), listed.message));
        return;
      }
    }
    if (listed) {
      try {
        out = writeStudioExport(databaseFileName(shownDb), [], await engineTablesWithRows(listed, shownDb));
      } catch (e) {
        // Refused between the listing and the rows (another client's transaction began): said as a refused listing is.
        show(e instanceof ListingRefused ? unlistedExportToast(databaseFileName(shownDb), e.message) : `Export failed: ${messageOf(e)}`);
        return;
      }
    } else {
      out = writeStudioExport(activeDb, tablesRef.current, tableMap);
    }
    const bytes = downloadText(out.fileName, out.text, 'application/json;charset=utf-8');
    const rowCount = out.rowCount;
    const toast = (file: string) => exportToast(rowCount, file, bytes, savedWhere(desktop, encrypted));
    lastExport.current = desktop ? { name: out.fileName, toast } : null;
    show(toast(out.fileName));
  }, [activeDb, desktop, encrypted, engineTables, refreshEngineTables, refusedForImport, shownDb, show, unlisted]);

  const loadSamples = useCallback(() => {
    const list = sampleTables();
    commitTables(list);
    setSelectedName(list[0].name);
    const docs = publishSampleVectors();
    show(sampleToast(list.length, docs));
  }, [commitTables, show]);

  // The page's own tables go (their list and the rows the page stored for them); the engine's
  // tables are a real database's and are kept: the question and the toast say both.
  const deleteAll = useCallback(async () => {
    const listed = tablesRef.current;
    const scope: DeleteAllScope = { pageTables: listed.length, engine: engineTables ? { db: shownDb, tables: engineTables.length } : null };
    if (refusedForImport()) return;
    if (!(await confirm({ message: deleteAllQuestion(scope), confirmLabel: 'Delete all', destructive: true }))) return;
    // An import may have begun while the question was open.
    if (refusedForImport()) return;
    tablesRef.current = [];
    setTables([]);
    if (!engineTables?.some((t) => t.name === selectedName)) setSelectedName(null);
    removeTableList();
    void removeStoredTables(listed.map((t) => t.name));
    show(vaultClearedToast(scope));
  }, [confirm, engineTables, refusedForImport, selectedName, shownDb, show]);

  const visibleTables = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f ? tables.filter((t) => t.name.toLowerCase().includes(f)) : tables;
  }, [tables, filter]);

  const tabProps: DbTabProps = {
    tables: engineTables ? [...engineTables, ...tables] : tables,
    engineWorld: engineTables !== null || unlisted !== null,
    engineUnlisted: unlisted?.why ?? null,
    selectedTable,
    activeDb: shownDb,
    encrypted,
    result,
    scriptReport,
    running,
    runCount,
    sqlText,
    setSqlText,
    runQuery,
    addTable,
    selectTable,
    openTab: setTab,
    openAi: onOpenAi,
    showToast: show,
    TableView,
  };
  const Mounted = dbMounts.dbTabs?.[tab];
  const SidePanelExtra = dbMounts.SidePanelExtra;

  return (
    <section className="db-studio" data-ready={ready ? 'true' : 'false'}>
      <aside className="db-side">
        <label className="form-row">
          <Database size={14} aria-hidden />
          <select
            aria-label="Active database"
            value={shownDb}
            onChange={(e) => void (desktop ? openInDesktop(e.target.value) : switchActiveDb(e.target.value))}
          >
            {(vaults.includes(shownDb) ? vaults : [shownDb, ...vaults]).map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </select>
        </label>
        <div className="actions">
          <button type="button" onClick={() => setForm(form === 'database' ? 'none' : 'database')}>
            <Plus size={14} aria-hidden /> New database
          </button>
          <button type="button" onClick={() => setForm(form === 'table' ? 'none' : 'table')}>
            <Table2 size={14} aria-hidden /> New table
          </button>
          <button type="button" onClick={() => !refusedForImport() && fileInput.current?.click()}>
            <Upload size={14} aria-hidden /> Import
          </button>
          <button type="button" onClick={() => setForm(form === 'paste' ? 'none' : 'paste')}>
            Paste
          </button>
          <button type="button" onClick={() => void exportAll()}>
            <Download size={14} aria-hidden /> Export
          </button>
          <button type="button" onClick={loadSamples}>
            <Boxes size={14} aria-hidden /> Load sample data
          </button>
          <button type="button" aria-label="Delete all tables" title="Delete all tables" onClick={() => void deleteAll()}>
            <Trash2 size={14} aria-hidden />
          </button>
        </div>
        <ImportProgressBar />
        <input
          ref={fileInput}
          type="file"
          accept={IMPORT_ACCEPT}
          hidden
          data-testid="import-file"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = '';
            if (f) void importFile(f);
          }}
        />
        {form === 'database' && (
          <CreateDatabaseForm
            desktop={desktop}
            onSubmit={async (name, pass) => {
              if (refusedForImport()) return;
              if (desktop) {
                const path = name.trim();
                if (!path) return;
                setForm('none');
                void openInDesktop(path, pass);
                return;
              }
              const out = createDatabase(name, pass, vaults);
              if (!out) return;
              const leave = out.activate && out.name !== activeDatabase.get() ? await leaveTransactionFor(out.name) : { go: true, said: '' };
              if (!leave.go) {
                if (leave.said) show(leave.said);
                return;
              }
              setVaults(out.vaults);
              saveVaultList(out.vaults);
              if (out.activate) {
                setActiveDb(out.name);
                commitTables([]);
                setSelectedName(null);
              }
              setForm('none');
              show(leave.said ? `${out.toast} ${leave.said}` : out.toast);
            }}
          />
        )}
        {unlock && (
          <UnlockDatabaseForm
            path={unlock.path}
            message={unlock.message}
            onSubmit={(pass) => void openInDesktop(unlock.path, pass)}
            onCancel={() => setUnlock(null)}
          />
        )}
        {form === 'table' && (
          <CreateTableForm
            onSubmit={async (raw) => {
              if (refusedForImport()) return;
              const t = newStarterTable(raw);
              if (!t) return;
              if (await sqlRunsOnEngine()) {
                if ((await createInEngine(t.schema, t.rows, false)) !== null) {
                  // On the engine module, the new table is kept in this browser too.
                  const notKept = await keepInBrowser(activeDb, t.schema);
                  setSelectedName(t.schema.name);
                  setForm('none');
                  show(notKept === null ? t.toast : `${t.toast} ${notKeptText(t.schema.name, notKept)}`);
                }
                return;
              }
              await persistTable(t.schema, t.rows);
              commitTables([...tablesRef.current, t.schema]);
              setSelectedName(t.schema.name);
              setForm('none');
              show(t.toast);
            }}
          />
        )}
        {form === 'paste' && (
          <PasteImportForm
            onSubmit={async (name, format, text) => {
              if (refusedForImport()) return;
              try {
                await importText(name, format, text);
                setForm('none');
              } catch (e) {
                show(`Import failed: ${messageOf(e)}`);
              }
            }}
          />
        )}
        <input aria-label="Filter tables" placeholder="Filter tables…" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <PageMemoryNotice />
        {(engineTables || unlisted) && (
          <>
            <h3 className="side-heading">Tables in the engine</h3>
            {unlisted && (
              <p className="muted engine-unlisted" role="status" data-testid="engine-unlisted">
                {unlistedPanelText(databaseFileName(shownDb), unlisted.why, unlisted.refused)}
              </p>
            )}
            <ul className="table-list" data-testid="engine-table-list">
              {(engineTables ?? [])
                .filter((t) => !filter.trim() || t.name.toLowerCase().includes(filter.trim().toLowerCase()))
                .map((t) => (
                  <li key={t.id}>
                    <button type="button" className={t.name === selectedName ? 'active' : ''} data-table={t.name} data-origin="engine" onClick={() => selectTable(t)}>
                      <span>{t.name}</span>
                      <span className="kind">{t.kind} · engine</span>
                    </button>
                  </li>
                ))}
              {engineTables?.length === 0 && <li className="muted">No tables yet</li>}
            </ul>
            <h3 className="side-heading">Page sample tables (not in the engine)</h3>
          </>
        )}
        <ul className="table-list" data-testid="table-list">
          {visibleTables.map((t) => (
            <li key={t.name}>
              <button type="button" className={t.name === selectedName ? 'active' : ''} data-table={t.name} onClick={() => selectTable(t)}>
                <span>{t.name}</span>
                <span className="kind">
                  {t.kind} · {t.rowCount.toLocaleString('en-US')}
                </span>
              </button>
            </li>
          ))}
          {visibleTables.length === 0 && <li className="muted">No tables</li>}
        </ul>
        {SidePanelExtra && <SidePanelExtra {...tabProps} />}
        <div className="actions">
          <button type="button" onClick={() => onOpenAi('wizard')}>
            <Bot size={14} aria-hidden /> AI Guru
          </button>
          <button type="button" onClick={() => onOpenAi('vault')}>
            <FolderTree size={14} aria-hidden /> RAG Vault
          </button>
        </div>
      </aside>
      <div className="db-content">
        <nav className="db-tabs" role="tablist">
          {DB_TABS.map((t) => (
            <button key={t.id} type="button" role="tab" data-tab={t.id} aria-selected={tab === t.id} className={tab === t.id ? 'active' : ''} onClick={() => setTab(t.id)}>
              {t.id === 'graph' ? <Network size={14} aria-hidden /> : null}
              {t.title}
            </button>
          ))}
        </nav>
        <div className="db-body" role="tabpanel">
          {Mounted ? (
            <Mounted {...tabProps} />
          ) : tab === 'sql' ? (
            <SqlTab sqlText={sqlText} setSqlText={setSqlText} runQuery={runQuery} running={running} result={result} />
          ) : (
            <h2 className="tab-title">{DB_TABS.find((t) => t.id === tab)?.title}</h2>
          )}
        </div>
      </div>
      <Toast toast={toast} />
      {dialog}
    </section>
  );
}

function SqlTab({
  sqlText,
  setSqlText,
  runQuery,
  running,
  result,
}: {
  sqlText: string;
  setSqlText: (s: string) => void;
  runQuery: (s: string) => Promise<QueryResult | null>;
  running: boolean;
  result: QueryResult | null;
}) {
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      // The text the editor holds now: a keystroke can arrive before the typed text re-rendered.
      void runQuery(e.currentTarget.value);
    }
  };
  const Frame = dbMounts.TableViewFrame;
  // A failure or a running statement shows no grid: the last one's rows are not this answer.
  const shown = !running && result && result.error === undefined ? result : null;
  return (
    <>
      <textarea
        className="sql-editor"
        aria-label="SQL editor"
        spellCheck={false}
        value={sqlText}
        placeholder="SELECT * FROM world_economic_indicators LIMIT 50;"
        onChange={(e) => setSqlText(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="sql-bar">
        <button type="button" className="active" disabled={running} onClick={() => void runQuery(sqlText)}>
          <Play size={14} aria-hidden /> Run Query
        </button>
        <span className="muted">Ctrl/Cmd+Enter</span>
        {running && (
          <span className="muted" data-testid="status-line" role="status">
            {RUNNING_STATUS}
          </span>
        )}
        <TransactionNotice />
        {!running && result && (
          <>
            <span className="source-badge" data-testid="source-badge">
              {result.source}
            </span>
            <span className={result.error !== undefined ? 'status-failed' : 'muted'} data-testid="status-line">
              {statusLine(result)}
            </span>
          </>
        )}
      </div>
      {shown && (
        <div className="plan-line" data-testid="plan-line">
          {shown.plan}
        </div>
      )}
      {shown && (Frame ? <Frame result={shown} /> : <TableView columns={shown.columns} rows={shown.rows} />)}
    </>
  );
}

// Its own subscriber: a piece read redraws the bar alone, not the module with its result grid.
function ImportProgressBar() {
  const progress = useStore(runningImport);
  if (progress === null) return null;
  const share = importShare(progress);
  return (
    <div className="import-progress" data-testid="import-progress">
      {/* One line whatever the panel's width: a long table name is cut short, never the share. */}
      <span className="import-progress-label" title={`Importing into '${progress.table}': ${share}% of the file read`}>
        <span className="import-progress-table">Importing into '{progress.table}'</span>
        <span className="import-progress-share">: {share}% of the file read</span>
      </span>
      <div
        className="import-progress-track"
        role="progressbar"
        aria-label={`Import into '${progress.table}'`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={share}
        aria-valuetext={`${share}% of the file read`}
      >
        <div className="import-progress-fill" style={{ width: `${share}%` }} />
      </div>
    </div>
  );
}

function CreateDatabaseForm({ desktop, onSubmit }: { desktop: boolean; onSubmit: (name: string, passphrase: string) => void | Promise<void> }) {
  const [name, setName] = useState('');
  const [pass, setPass] = useState('');
  return (
    <form
      className="form-row"
      onSubmit={(e) => {
        e.preventDefault();
        const given = pass;
        setPass('');
        void onSubmit(name, given);
      }}
    >
      <label>
        Database Filename: <input value={name} onChange={(e) => setName(e.target.value)} aria-label="Database Filename:" placeholder={desktop ? 'notes.quorv or /path/to/file.quorv' : undefined} />
      </label>
      {desktop && <span className="muted">Opens the file, or creates it (encrypted when a passphrase is given); a bare name lands in the studio's data folder.</span>}
      <input type="password" placeholder="Passphrase (optional)" aria-label="Passphrase" value={pass} autoComplete="new-password" onChange={(e) => setPass(e.target.value)} />
      <button type="submit">{desktop ? 'Open or create' : 'Create'}</button>
    </form>
  );
}

function CreateTableForm({ onSubmit }: { onSubmit: (name: string) => void }) {
  const [name, setName] = useState('');
  return (
    <form
      className="form-row"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(name);
      }}
    >
      <label>
        Table Name: <input value={name} onChange={(e) => setName(e.target.value)} aria-label="Table Name:" />
      </label>
      <button type="submit">Create</button>
    </form>
  );
}

function PasteImportForm({ onSubmit }: { onSubmit: (name: string, format: 'csv' | 'json' | 'sql', text: string) => void }) {
  const [name, setName] = useState('imported_data');
  const [format, setFormat] = useState<'csv' | 'json' | 'sql'>('csv');
  const [text, setText] = useState('');
  return (
    <form
      className="form-row"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(name, format, text);
      }}
    >
      <input aria-label="Import table name" value={name} onChange={(e) => setName(e.target.value)} />
      <select aria-label="Import format" value={format} onChange={(e) => setFormat(e.target.value as 'csv' | 'json' | 'sql')}>
        <option value="csv">csv</option>
        <option value="json">json</option>
        <option value="sql">sql</option>
      </select>
      <textarea aria-label="Pasted data" rows={5} value={text} onChange={(e) => setText(e.target.value)} />
      <button type="submit">Import</button>
    </form>
  );
}
