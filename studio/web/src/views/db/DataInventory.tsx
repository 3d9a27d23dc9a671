import { useMemo, useState } from 'react';
import type { TableKind } from '../../types';
import { converterKeyOf, openConverter } from './converterState';
import { downloadText } from '../../frame/DatabaseStudio';
import type { ViewsEnv } from './env';
import { loadImportHistory } from './logic/collections';
import { schemaCsv, schemaFileName } from './logic/schemaCsv';
import { selectTableSql } from './logic/workbench';
import { hasDesktopShell } from '../../backend/desktop';
import { ENGINE_SIZE_TEXT, inventoryTotals, rowsText } from './logic/inventory';
import { EngineTotalsSection, pageTotalNames, TotalsSection, useEngineCounts } from './EngineTotals';
import { countOf } from '../../data/numbers';

type KindFilter = 'all' | TableKind;
const FILTERS: ReadonlyArray<[KindFilter, string]> = [
  ['all', 'All'],
  ['table', 'SQL'],
  ['vector', 'Vector'],
  ['graph', 'Graph'],
];
const grouped = new Intl.NumberFormat('en-US');

export function DataInventory({ env }: { env: ViewsEnv }) {
  const [search, setSearch] = useState('');
  const [kind, setKind] = useState<KindFilter>('all');
  const history = useMemo(() => loadImportHistory(), []);
  const { tables } = env;
  const needle = search.trim().toLowerCase();
  const shown = tables.filter(
    (t) => (kind === 'all' || t.kind === kind) && (needle === '' || t.name.toLowerCase().includes(needle) || t.description.toLowerCase().includes(needle)),
  );

  const { counts, notCounted } = useEngineCounts(env);
  const totals = inventoryTotals(tables, counts);

  return (
    <div className="views-pane data-inventory">
      <EngineTotalsSection env={env} prefix="inventory-engine" totals={totals.engine} notCounted={notCounted} />
      <TotalsSection
        label="Inventory totals"
        prefix="inventory"
        totals={totals.page}
        names={pageTotalNames(env.engineWorld)}
      />
      <div className="views-row">
        <input aria-label="Search tables" className="views-grow" placeholder="Search tables" value={search} onChange={(e) => setSearch(e.target.value)} />
        {FILTERS.map(([id, label]) => (
          <button key={id} type="button" className={kind === id ? 'active' : ''} onClick={() => setKind(id)}>
            {label}
          </button>
        ))}
        {!hasDesktopShell() && (
          <a className="views-link" href="./native/" target="_blank" rel="noopener">
            Open native workspace ↗
          </a>
        )}
      </div>
      <div className="views-cards">
        {shown.map((t) => (
          <article key={t.id} className="views-card" data-testid="inventory-card" data-table={t.name}>
            <header className="views-row">
              <strong>{t.name}</strong>
              <span className="pill">{t.kind}</span>
            </header>
            <p className="muted">{t.description}</p>
            <p data-testid="inventory-card-figures">
              {t.inEngine ? `${rowsText(counts.get(t.name) ?? 'counting')} · ${ENGINE_SIZE_TEXT}` : `${countOf(t.rowCount, 'row')} · ${grouped.format(t.sizeBytes)} B`} ·{' '}
              {countOf(t.columns.length, 'column')}
            </p>
            <p className="muted views-columns">{t.columns.map((c) => `${c.name} ${c.type}`).join(', ')}</p>
            <div className="views-row">
              {/* Where an engine runs the SQL, only its own tables answer a SELECT. */}
              {(t.inEngine || !env.engineWorld) && (
                <button type="button" onClick={() => {
                    const sql = selectTableSql(t.name);
                    env.setSqlText(sql);
                    void env.runQuery(sql);
                    env.openTab('sql');
                  }}>
                  Open SQL
                </button>
              )}
              {t.inEngine && <span className="pill" data-testid="in-engine">engine</span>}
              <button type="button" onClick={() => openConverter('vectors', t.kind === 'table' ? converterKeyOf(t) : null)}>
                Vectorize
              </button>
              <button type="button" onClick={() => openConverter('graph', t.kind === 'table' ? converterKeyOf(t) : null)}>
                Build Graph
              </button>
              <button type="button" onClick={() => downloadText(schemaFileName(t), schemaCsv(t), 'text/csv;charset=utf-8')}>
                Export schema as CSV
              </button>
            </div>
          </article>
        ))}
        {shown.length === 0 && <p className="muted">No tables match.</p>}
      </div>
      <section className="views-card">
        <h3>Import history</h3>
        {history.length === 0 ? (
          <p className="muted">No imports recorded.</p>
        ) : (
          <table className="views-history">
            <thead>
              <tr>
                <th>File</th>
                <th>Format</th>
                <th>Table</th>
                <th>Rows</th>
                <th>Size</th>
                <th>Status</th>
                <th>Time</th>
              </tr>
            </thead>
            <tbody>
              {history.map((h, i) => (
                <tr key={i}>
                  <td>{h.file}</td>
                  <td>{h.format}</td>
                  <td>{h.table}</td>
                  <td>{grouped.format(h.rows)}</td>
                  <td>{grouped.format(h.size)} B</td>
                  <td>{h.status}</td>
                  <td>{h.time}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}
