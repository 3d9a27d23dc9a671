import { useMemo, useState } from 'react';
import { openConverter } from './converterState';
import { downloadText } from '../../frame/DatabaseStudio';
import type { ViewsEnv } from './env';
import { exportSnippets } from './logic/snippets';
import {
  PAGE_SIZES,
  filterRowIndexes,
  pageWindow,
  resultFileName,
  rowsJson,
  sortRowIndexes,
  RUNNING_STATUS,
  statusLine,
} from './logic/workbench';
import { useStore } from './store';
import { updateView, viewFor, workbenchView, type WorkbenchView } from './workbenchState';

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

  const filtered = useMemo(() => (result ? filterRowIndexes(result.rows, result.columns, view.filter) : []), [result, view.filter]);
  const ordered = useMemo(
    () => (result && view.sort ? sortRowIndexes(result.rows, filtered, view.sort.column, view.sort.direction) : filtered),
    [result, filtered, view.sort],
  );
  const pageWin = pageWindow(ordered.length, view.pageSize, view.page);
  const pageIndexes = useMemo(() => ordered.slice(pageWin.start, pageWin.end), [ordered, pageWin.start, pageWin.end]);
  // The table view reads rows by index: hand it the page's rows by reference.
  const pageRows = useMemo(() => (result ? pageIndexes.map((i) => result.rows[i]) : []), [result, pageIndexes]);
  const inspectedRow = result && view.inspected !== null ? result.rows[view.inspected] : undefined;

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
          {RUNNING_STATUS}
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
              Page {pageWin.page} of {pageWin.pageCount} · rows {ordered.length === 0 ? 0 : pageWin.start + 1}–{pageWin.end} of {ordered.length}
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
            <button type="button" onClick={() => downloadText(resultFileName(Date.now()), rowsJson(result.rows, ordered), 'application/json;charset=utf-8')}>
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
