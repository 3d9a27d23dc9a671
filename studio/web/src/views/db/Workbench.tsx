import { useEffect, useMemo, useState } from 'react';
import { openConverter } from './converterState';
import type { ViewsEnv } from './env';
import { downloadText } from '../../frame/DatabaseStudio';
import type { HeldResult, QueryResult, Row } from '../../types';
import { exportSnippets } from './logic/snippets';
import {
  PAGE_SIZES,
  filterRowIndexes,
  pageWindow,
  type PageWindow,
  resultFileName,
  rowsJson,
  sortRowIndexes,
  RUNNING_STATUS,
  statusLine,
} from './logic/workbench';
import { useStore } from './store';
import { updateView, viewFor, workbenchView, type WorkbenchView } from './workbenchState';
import { countOf, groupDigits } from '../../data/numbers';
import { ServiceWaitNotice } from '../../frame/ServiceWaitNotice';
import { TransactionNotice } from '../../frame/TransactionNotice';
import { hasDesktopShell } from '../../backend/desktop';
import { resultDownloadToast } from './logic/downloads';

export const ENGINE_STATUS_SQL = "SELECT 1 AS status, 'QuorvelDB engine ready' AS engine, 'Clean Empty Vault' AS vault_mode, CURRENT_TIMESTAMP AS timestamp;";

export const QUERY_TEMPLATES: ReadonlyArray<{ name: string; sql: string }> = [
  { name: '0. Engine Status Check', sql: ENGINE_STATUS_SQL },
  {
    name: '1. Global Economy Sample',
    sql: 'SELECT id, country_name, region, year, quarter, gdp_nominal_usd_b, gdp_growth_pct, inflation_rate_pct\nFROM world_economic_indicators\nLIMIT 50;',
  },
  {
    name: '2. Macroeconomic Aggregations',
    sql: 'SELECT region, COUNT(*) AS count, ROUND(SUM(gdp_nominal_usd_b), 1) AS total_gdp, ROUND(AVG(gdp_growth_pct), 2) AS avg_growth\nFROM world_economic_indicators\nGROUP BY region;',
  },
  {
    name: '3. University STEM Citations CTE',
    sql: 'WITH top_stem AS ( SELECT institution_name, country, stem_graduates_count, citations_per_faculty FROM university_research WHERE stem_graduates_count > 15000 )\nSELECT * FROM top_stem\nORDER BY citations_per_faculty DESC\nLIMIT 15;',
  },
  {
    name: '4. Semiconductor Supply Chain Traversal',
    sql: "GRAPH TRAVERSE 'asml_lithography' TO 'nvidia_computing' MAX_HOPS 2\nWHERE edge.weight >= 0.85;",
  },
  {
    name: '5. Semantic Vector Search (HNSW)',
    sql: 'SELECT id, title, category, content, cosine_distance, similarity_score\nFROM scientific_vectors\nVECTOR NEAR [0.082, 0.145, -0.033, 0.921]\nTOP 5;',
  },
  {
    name: '6. Create Custom Dynamic Table',
    sql: 'CREATE TABLE IF NOT EXISTS audit_telemetry ( id INTEGER PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL );',
  },
];

export function Workbench({ env }: { env: ViewsEnv }) {
  const stored = useStore(workbenchView);
  const { result, sqlText, TableView } = env;
  const view = viewFor(stored, result);
  const [exportOpen, setExportOpen] = useState(false);
  const set = (change: Partial<WorkbenchView>) => updateView({ ...view, ...change });
  const run = (text: string) => {
    env.setSqlText(text);
    void env.runQuery(text);
  };

  releaseReplaced(result);
  const shown = useResultPage(result, view.filter, view.sort, view.pageSize, view.page);
  const { total, pageWin, pageIndexes, pageRows } = shown;
  const inspectedRow = useInspectedRow(result, view.inspected);

  const download = async () => {
    if (!result) return;
    const query = { filter: view.filter, sort: view.sort };
    try {
      const blob = result.held
        ? await result.held.download(query)
        : new Blob([rowsJson(result.rows, shown.order ?? [])], { type: 'application/json;charset=utf-8' });
      const file = resultFileName(Date.now());
      const bytes = downloadText(file, blob, blob.type);
      env.showToast(resultDownloadToast(file, bytes, hasDesktopShell(), env.encrypted));
    } catch (error) {
      env.showToast(`The download could not be made: ${error instanceof Error ? error.message : String(error)}`);
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(sqlText);
      env.showToast('Query copied to the clipboard.');
    } catch (error) {
      console.warn('[QuorvelViews] clipboard write failed', error);
    }
  };

  const sortBy = (column: string) => {
    const direction = view.sort?.column === column && view.sort.direction === 'asc' ? 'desc' : 'asc';
    set({ sort: { column, direction }, page: 1 });
  };

  return (
    <div className="views-pane workbench">
      <div className="views-row">
        <select
          aria-label="Query Templates"
          value=""
          onChange={(e) => {
            const template = QUERY_TEMPLATES.find((t) => t.name === e.target.value);
            if (template) run(template.sql);
          }}
        >
          <option value="" disabled>
            Query Templates ▼
          </option>
          {QUERY_TEMPLATES.map((t) => (
            <option key={t.name} value={t.name}>
              {t.name}
            </option>
          ))}
        </select>
        <button type="button" className="active" disabled={env.running} onClick={() => run(sqlText)}>
          Run Query
        </button>
        <button type="button" onClick={copy}>
          Copy
        </button>
        <button type="button" onClick={() => env.setSqlText('')}>
          Clear
        </button>
        <span className="muted">Ctrl/Cmd+Enter runs</span>
        <TransactionNotice />
      </div>
      <textarea
        className="views-editor"
        aria-label="SQL editor"
        spellCheck={false}
        rows={6}
        value={sqlText}
        placeholder="SELECT * FROM world_economic_indicators LIMIT 50;"
        onChange={(e) => env.setSqlText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            if (!env.running) run(e.currentTarget.value);
          }
        }}
      />
      {env.running && (
        <p className="muted running-status" data-testid="result-running" role="status" aria-busy="true">
          {RUNNING_STATUS} <ServiceWaitNotice />
        </p>
      )}
      {!env.running && env.scriptReport && (
        <section className="views-card" data-testid="script-failures" role="alert">
          <h3>
            {env.scriptReport.failures.length} of {env.scriptReport.ran} statements failed
          </h3>
          <ol>
            {env.scriptReport.failures.map((f) => (
              <li key={f.statement} value={f.statement} data-statement={f.statement}>
                <code>{f.sql}</code>
                <p className="status-failed">{statusLine({ rowCount: 0, executionTimeMs: 0, error: f.error })}</p>
              </li>
            ))}
          </ol>
        </section>
      )}
      {!env.running && result && result.error !== undefined && (
        <>
          <ResultHead source={result.source} plan={result.plan} />
          <p className="status-failed" data-testid="result-status" data-run={env.runCount} role="alert">
            {statusLine(result)}
          </p>
        </>
      )}
      {!env.running && result && result.error === undefined && (
        <>
          <ResultHead source={result.source} plan={result.plan} />
          <p className="muted" data-testid="result-status" data-run={env.runCount}>
            {statusLine(result)}
          </p>
          <div className="views-row">
            <input aria-label="Filter rows" placeholder="Filter rows" value={view.filter} onChange={(e) => set({ filter: e.target.value, page: 1 })} />
            <label>
              Rows per page{' '}
              <select aria-label="Rows per page" value={view.pageSize} onChange={(e) => set({ pageSize: Number(e.target.value), page: 1 })}>
                {PAGE_SIZES.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" aria-label="First page" onClick={() => set({ page: 1 })} disabled={pageWin.page <= 1}>
              «
            </button>
            <button type="button" aria-label="Previous page" onClick={() => set({ page: pageWin.page - 1 })} disabled={pageWin.page <= 1}>
              ‹
            </button>
            <span data-testid="result-page">
              Page {groupDigits(pageWin.page)} of {groupDigits(pageWin.pageCount)} · rows {groupDigits(total === 0 ? 0 : pageWin.start + 1)}–{groupDigits(pageWin.end)} of {groupDigits(total)}
            </span>
            <button type="button" aria-label="Next page" onClick={() => set({ page: pageWin.page + 1 })} disabled={pageWin.page >= pageWin.pageCount}>
              ›
            </button>
            <button type="button" aria-label="Last page" onClick={() => set({ page: pageWin.pageCount })} disabled={pageWin.page >= pageWin.pageCount}>
              »
            </button>
          </div>
          <div className="views-row views-sort" aria-label="Sort by column">
            <span className="muted">Sort:</span>
            {result.columns.map((c) => (
              <button
                key={c}
                type="button"
                className={view.sort?.column === c ? 'active' : 'ghost'}
                data-sort-column={c}
                aria-pressed={view.sort?.column === c}
                onClick={() => sortBy(c)}
              >
                {c}
                {view.sort?.column === c ? (view.sort.direction === 'asc' ? ' ▲' : ' ▼') : ''}
              </button>
            ))}
          </div>
          <div className="views-row">
            {shown.busy && (
              <span className="muted" data-testid="result-busy" role="status">
                Working through {countOf(result.rowCount, 'row')}…
              </span>
            )}
            <button type="button" onClick={() => void download()}>
              Download JSON
            </button>
            <button type="button" onClick={() => openConverter('vectors', null)}>
              Convert to Vectors
            </button>
            <button type="button" onClick={() => openConverter('graph', null)}>
              Build Graph
            </button>
            <button type="button" onClick={() => setExportOpen(true)}>
              Export Code
            </button>
          </div>
          <TableView columns={result.columns} rows={pageRows} onRowClick={(i) => set({ inspected: pageIndexes[i] })} />
          {inspectedRow && (
            <section className="views-card" data-testid="record-inspector">
              <div className="views-row">
                <h3>Record Details (JSON Record Inspector)</h3>
                <button type="button" className="ghost" aria-label="Close inspector" onClick={() => set({ inspected: null })}>
                  ×
                </button>
              </div>
              <pre className="views-code">{JSON.stringify(inspectedRow, null, 2)}</pre>
            </section>
          )}
        </>
      )}
      {exportOpen && <ExportCodeDialog db={env.activeDb} sql={sqlText.trim()} onClose={() => setExportOpen(false)} />}
    </div>
  );
}

// The held result shown last: a new result lets the holder drop it. A tab switch keeps it (the
// frame still shows it when the workbench comes back).
let lastShownHeld: HeldResult | null = null;
function releaseReplaced(result: QueryResult | null): void {
  const held = result?.held ?? null;
  if (held === lastShownHeld) return;
  lastShownHeld?.release();
  lastShownHeld = held;
}

interface ShownPage {
  /** Rows the view holds after the filter. */
  total: number;
  pageWin: PageWindow;
  /** Row numbers of the page's rows, in view order. */
  pageIndexes: number[];
  pageRows: Row[];
  /** The whole view's order (plain results only; a held result keeps it with the holder). */
  order: number[] | null;
  /** True while the holder works on a page. */
  busy: boolean;
}

/**
 * The page of the view the workbench shows. A plain result is filtered, sorted and paged here; a
 * held one is asked of its holder, which does the same work on every row off the page's thread.
 */
function useResultPage(result: QueryResult | null, filter: string, sort: WorkbenchView['sort'], pageSize: number, page: number): ShownPage {
  const held = result?.held ?? null;
  const plainOrder = useMemo(() => {
    if (!result || held) return null;
    const filtered = filterRowIndexes(result.rows, result.columns, filter);
    return sort ? sortRowIndexes(result.rows, filtered, sort.column, sort.direction) : filtered;
  }, [result, held, filter, sort]);

  // Held: the first page of the unfiltered, unsorted view comes with the result itself.
  const [asked, setAsked] = useState<{ key: string; total: number; indexes: number[]; rows: Row[] } | null>(null);
  const [heldTotal, setHeldTotal] = useState<{ key: string; total: number } | null>(null);
  const viewKey = JSON.stringify([held?.id ?? 0, filter, sort]);
  const knownTotal = !held ? (plainOrder?.length ?? 0) : filter === '' ? held.rowCount : heldTotal?.key === viewKey ? heldTotal.total : null;
  const pageWin = pageWindow(knownTotal ?? 0, pageSize, page);
  const pageKey = JSON.stringify([viewKey, knownTotal === null ? page : pageWin.start, pageSize]);
  const fromPrefix = held && result && filter === '' && sort === null && pageWin.end <= result.rows.length;

  useEffect(() => {
    if (!held || fromPrefix || asked?.key === pageKey) return;
    let alive = true;
    const start = knownTotal === null ? (Math.max(1, page) - 1) * pageSize : pageWin.start;
    held
      .page({ filter, sort }, start, start + pageSize)
      .then((p) => {
        if (!alive) return;
        setHeldTotal({ key: viewKey, total: p.total });
        setAsked({ key: pageKey, total: p.total, indexes: p.indexes, rows: p.rows });
      })
      .catch((error) => console.warn('[QuorvelViews] the result page could not be read', error));
    return () => {
      alive = false;
    };
  }, [held, fromPrefix, pageKey, asked?.key, knownTotal, page, pageSize, pageWin.start, filter, sort, viewKey]);

  if (!result) return { total: 0, pageWin, pageIndexes: [], pageRows: [], order: null, busy: false };
  if (!held) {
    const order = plainOrder ?? [];
    const pageIndexes = order.slice(pageWin.start, pageWin.end);
    return { total: order.length, pageWin, pageIndexes, pageRows: pageIndexes.map((i) => result.rows[i]), order, busy: false };
  }
  if (fromPrefix) {
    const pageIndexes = Array.from({ length: pageWin.end - pageWin.start }, (_, k) => pageWin.start + k);
    return { total: held.rowCount, pageWin, pageIndexes, pageRows: pageIndexes.map((i) => result.rows[i]), order: null, busy: false };
  }
  if (asked && asked.key === pageKey) {
    return { total: asked.total, pageWin: pageWindow(asked.total, pageSize, page), pageIndexes: asked.indexes, pageRows: asked.rows, order: null, busy: false };
  }
  return { total: knownTotal ?? 0, pageWin, pageIndexes: [], pageRows: [], order: null, busy: true };
}

/** The row the record inspector shows: read from the result, or asked of its holder. */
function useInspectedRow(result: QueryResult | null, index: number | null): Row | undefined {
  const [got, setGot] = useState<{ result: QueryResult; index: number; row: Row | undefined } | null>(null);
  const held = result?.held ?? null;
  useEffect(() => {
    if (!result || !held || index === null || (got?.result === result && got.index === index)) return;
    let alive = true;
    held.row(index).then(
      (row) => alive && setGot({ result, index, row }),
      (error) => console.warn('[QuorvelViews] the record could not be read', error),
    );
    return () => {
      alive = false;
    };
  }, [result, held, index, got]);
  if (!result || index === null) return undefined;
  if (!held || index < result.rows.length) return result.rows[index];
  return got?.result === result && got.index === index ? got.row : undefined;
}

/** The engine that answered and the plan line, above a result or a failure. */
function ResultHead({ source, plan }: { source: string; plan: string }) {
  return (
    <div className="views-row">
      <span className="source-badge" data-testid="source-badge">
        {source}
      </span>
      <span className="plan-line" data-testid="plan-line">
        {plan}
      </span>
    </div>
  );
}

function ExportCodeDialog({ db, sql, onClose }: { db: string; sql: string; onClose: () => void }) {
  const snippets = exportSnippets(db, sql);
  const [tab, setTab] = useState(0);
  return (
    <div className="modal-backdrop" role="presentation" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal views-export" role="dialog" aria-modal="true" aria-label="Export Code">
        <div className="modal-head">
          <h2>Export Code</h2>
          <button type="button" className="ghost" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="views-row">
          {snippets.map((s, i) => (
            <button key={s.language} type="button" className={tab === i ? 'active' : ''} onClick={() => setTab(i)}>
              {s.language}
            </button>
          ))}
        </div>
        <pre className="views-code" data-testid="export-snippet">
          {snippets[tab].code}
        </pre>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(snippets[tab].code).catch(() => {})}>
          Copy snippet
        </button>
      </div>
    </div>
  );
}
