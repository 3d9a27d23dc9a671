// The engine's row counts and the totals sections that the inventory and the storage tab share,
// so both count what SQL sees in the same way: the engine's tables by COUNT(*), the page's own
// tables apart.
import { useEffect, useState } from 'react';
import { databaseFileName, engineRowCount } from '../../backend/engineData';
import { ListingRefused, retryRefusedListing } from '../../backend/engineTables';
import { unlistedPanelText, uncountedText } from '../../data/operations';
import type { ViewsEnv } from './env';
import type { EngineCount, Totals } from './logic/inventory';

const grouped = new Intl.NumberFormat('en-US');

/** Why the engine's rows could not be counted: its words, and whether the refusal ends by itself. */
export interface NotCounted {
  why: string;
  refused: boolean;
}

/**
 * COUNT(*) of every listed engine table, asked again after every statement (it may have changed
 * their rows) and when the database or the engine's table list changes; and why a count failed.
 * A count refused beside another client's transaction is asked again as a refused listing is.
 */
export function useEngineCounts(env: ViewsEnv): { counts: ReadonlyMap<string, EngineCount>; notCounted: NotCounted | null } {
  const [counts, setCounts] = useState<ReadonlyMap<string, EngineCount>>(new Map());
  const [notCounted, setNotCounted] = useState<NotCounted | null>(null);
  const [again, setAgain] = useState(0);
  const engineNames = env.tables.filter((t) => t.inEngine).map((t) => t.name);
  const countKey = `${env.runCount}\u0000${env.activeDb}\u0000${engineNames.join('\u0000')}`;
  useEffect(() => {
    setCounts(new Map());
    setNotCounted(null);
  }, [countKey]);
  useEffect(() => {
    let live = true;
    void (async () => {
      let failed: NotCounted | null = null;
      for (const name of engineNames) {
        let n: EngineCount;
        try {
          n = await engineRowCount(name, env.activeDb);
        } catch (e) {
          console.warn(`[QuorvelViews] the engine could not count '${name}'`, e);
          n = 'failed';
          failed ??= { why: e instanceof Error ? e.message : String(e), refused: e instanceof ListingRefused };
        }
        if (!live) return;
        setCounts((prev) => new Map(prev).set(name, n));
      }
      if (live) setNotCounted(failed);
    })();
    return () => {
      live = false;
    };
  }, [countKey, again]); // eslint-disable-line react-hooks/exhaustive-deps
  const refused = notCounted?.refused === true;
  useEffect(() => {
    if (!refused) return;
    return retryRefusedListing(async () => {
      setAgain((n) => n + 1);
      return true;
    });
  }, [refused]);
  return { counts, notCounted };
}

export function totalsRowsText(totals: Totals): string {
  return totals.rows !== null ? grouped.format(totals.rows) : totals.counting ? 'counting…' : 'not counted';
}

export function TotalsSection({ label, prefix, totals, names }: { label: string; prefix: string; totals: Totals; names: [string, string, string] }) {
  const size = totals.sizeBytes !== null ? `${(totals.sizeBytes / 1048576).toFixed(2)} MB` : 'not reported';
  return (
    <section className="views-stats" aria-label={label}>
      <div className="views-stat">
        <span className="muted">{names[0]}</span>
        <strong data-testid={`${prefix}-tables`}>{grouped.format(totals.tables)}</strong>
      </div>
      <div className="views-stat">
        <span className="muted">{names[1]}</span>
        <strong data-testid={`${prefix}-rows`}>{totalsRowsText(totals)}</strong>
      </div>
      <div className="views-stat">
        <span className="muted">{names[2]}</span>
        <strong data-testid={`${prefix}-size`}>{size}</strong>
      </div>
      <div className="views-stat">
        <span className="muted">SQL / Vector / Graph</span>
        <strong data-testid={`${prefix}-kinds`}>
          {totals.kinds.table} / {totals.kinds.vector} / {totals.kinds.graph}
        </strong>
      </div>
    </section>
  );
}

/** The engine's totals section, shown where an engine runs the SQL. */
export const ENGINE_TOTAL_NAMES: [string, string, string] = ['Tables in the engine', 'Rows in the engine (COUNT(*))', 'Size in the engine'];

/**
 * The engine's totals where an engine runs the SQL; while its tables cannot be listed, why
 * instead (a figure then would claim a database without tables).
 */
export function EngineTotalsSection({ env, prefix, totals, notCounted }: { env: ViewsEnv; prefix: string; totals: Totals; notCounted: NotCounted | null }) {
  if (!env.engineWorld) return null;
  if (env.engineUnlisted) {
    return (
      <p className="muted" role="status" data-testid={`${prefix}-unlisted`}>
        {unlistedPanelText(databaseFileName(env.activeDb), env.engineUnlisted, false)}
      </p>
    );
  }
  return (
    <>
      <TotalsSection label="Engine totals" prefix={prefix} totals={totals} names={ENGINE_TOTAL_NAMES} />
      {notCounted && (
        <p className="muted" role="status" data-testid={`${prefix}-uncounted`}>
          {uncountedText(databaseFileName(env.activeDb), notCounted.why, notCounted.refused)}
        </p>
      )}
    </>
  );
}
/** The page's own tables: labelled apart from the engine's where an engine runs the SQL. */
export function pageTotalNames(engineWorld: boolean): [string, string, string] {
  return engineWorld ? ['Page tables (not in the engine)', 'Rows in page tables', 'Size of page tables'] : ['Tables', 'Rows', 'Size'];
}
