import { useMemo, useState } from 'react';
import type { ViewsEnv } from './env';
import { estimateText, loadedTablesSample } from './logic/lz4Estimate';
import { maintenanceCommands } from './logic/quoting';
import { inventoryTotals } from './logic/inventory';
import { EngineTotalsSection, useEngineCounts } from './EngineTotals';

const PAGE_SIZE = 4096;
const grouped = new Intl.NumberFormat('en-US');

export function StorageDiagnostics({ env }: { env: ViewsEnv }) {
  const { tables, activeDb, showToast, engineWorld } = env;
  const [pasted, setPasted] = useState('');
  // The engine's tables are counted by the engine, as the inventory counts them; the figures
  // below them are the page's own tables only, which carry their rows and sizes themselves.
  const { counts, notCounted } = useEngineCounts(env);
  const totals = inventoryTotals(tables, counts);
  const pageTables = useMemo(() => tables.filter((t) => !t.inEngine), [tables]);
  const totalRows = totals.page.rows ?? 0;
  const totalBytes = totals.page.sizeBytes ?? 0;
  const loaded = useMemo(() => estimateText(loadedTablesSample(pageTables)), [pageTables]);
  const tested = useMemo(() => estimateText(pasted), [pasted]);
  const commands = maintenanceCommands(activeDb, env.encrypted);

  const copyCommands = async () => {
    try {
      await navigator.clipboard.writeText(commands);
      showToast('Copied checkpoint and vacuum commands.');
    } catch (error) {
      console.warn('[QuorvelViews] clipboard write failed', error);
      showToast('Could not copy: the clipboard is not available here.');
    }
  };

  return (
    <div className="views-pane storage-diagnostics">
      <EngineTotalsSection env={env} prefix="storage-engine" totals={totals.engine} notCounted={notCounted} />
      <section className="views-stats" aria-label="Storage totals">
        <Stat label={engineWorld ? 'Page tables (not in the engine)' : 'Tables'} value={grouped.format(pageTables.length)} testId="storage-tables" />
        <Stat label={engineWorld ? 'Rows in page tables' : 'Rows'} value={grouped.format(totalRows)} testId="storage-rows" />
        <Stat label={engineWorld ? 'Estimated raw size of page tables' : 'Estimated raw size'} value={`${(totalBytes / 1048576).toFixed(2)} MB`} testId="storage-size" />
        <Stat label="Page size" value="4,096 B" testId="storage-page-size" />
        <Stat label="Pages at 4 KB" value={grouped.format(Math.ceil(totalBytes / PAGE_SIZE))} testId="storage-pages" />
      </section>

      <section className="views-card">
        <h3>{engineWorld ? 'LZ4 page compression estimate (page tables)' : 'LZ4 page compression estimate (loaded tables)'}</h3>
        <EstimateLine estimate={loaded} testId="storage-loaded-estimate" />
      </section>

      <section className="views-card">
        <h3>LZ4 tester</h3>
        <textarea
          aria-label="Text to estimate"
          rows={5}
          value={pasted}
          placeholder="Paste text to estimate its LZ4 block size"
          onChange={(e) => setPasted(e.target.value)}
        />
        <EstimateLine estimate={tested} testId="storage-tester-estimate" />
      </section>

      <section className="views-card">
        <h3>Maintenance (command-line tool)</h3>
        <pre className="views-code" data-testid="storage-commands">{commands}</pre>
        <button type="button" onClick={copyCommands}>
          Copy both commands
        </button>
      </section>
    </div>
  );
}

function Stat({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className="views-stat">
      <span className="muted">{label}</span>
      <strong data-testid={testId}>{value}</strong>
    </div>
  );
}

function EstimateLine({ estimate, testId }: { estimate: ReturnType<typeof estimateText>; testId: string }) {
  return (
    <p data-testid={testId} data-original={estimate.originalBytes} data-estimated={estimate.estimatedBytes} data-saving={estimate.savingPercent}>
      {grouped.format(estimate.originalBytes)} B raw → {grouped.format(estimate.estimatedBytes)} B estimated ({estimate.savingPercent.toFixed(1)}% saved)
    </p>
  );
}
