import { useMemo, useState } from 'react';
import type { ViewsEnv } from './env';
import { estimateText, loadedTablesSample } from './logic/lz4Estimate';
import { maintenanceCommands } from './logic/quoting';

const PAGE_SIZE = 4096;
const grouped = new Intl.NumberFormat('en-US');

export function StorageDiagnostics({ env }: { env: ViewsEnv }) {
  const { tables, activeDb, showToast } = env;
  const [pasted, setPasted] = useState('');
  const totalRows = tables.reduce((sum, t) => sum + t.rowCount, 0);
  const totalBytes = tables.reduce((sum, t) => sum + t.sizeBytes, 0);
  const loaded = useMemo(() => estimateText(loadedTablesSample(tables)), [tables]);
  const tested = useMemo(() => estimateText(pasted), [pasted]);
  const commands = maintenanceCommands(activeDb);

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
      <section className="views-stats" aria-label="Storage totals">
        <Stat label="Tables" value={grouped.format(tables.length)} testId="storage-tables" />
        <Stat label="Rows" value={grouped.format(totalRows)} testId="storage-rows" />
        <Stat label="Estimated raw size" value={`${(totalBytes / 1048576).toFixed(2)} MB`} testId="storage-size" />
        <Stat label="Page size" value="4,096 B" testId="storage-page-size" />
        <Stat label="Pages at 4 KB" value={grouped.format(Math.ceil(totalBytes / PAGE_SIZE))} testId="storage-pages" />
      </section>

      <section className="views-card">
        <h3>LZ4 page compression estimate (loaded tables)</h3>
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
