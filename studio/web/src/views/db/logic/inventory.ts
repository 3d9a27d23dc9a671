// The inventory's figures. A page table carries its own row count and size; an engine table's
// rows are counted by the engine (COUNT(*)) and its size is not reported, so no figure is shown
// for it rather than a false 0. Totals never mix the two kinds of table.
import type { StudioTable, TableKind } from '../../../types';
import { countOf } from '../../../data/numbers';

/** An engine table's count: a number, still counting, or the engine could not count it. */
export type EngineCount = number | 'counting' | 'failed';

export interface Totals {
  tables: number;
  /** The sum of the rows, or null when a count is missing. */
  rows: number | null;
  /** The sum of the sizes in bytes, or null when they are not known. */
  sizeBytes: number | null;
  kinds: Record<TableKind, number>;
  /** True while an engine count is still under way. */
  counting: boolean;
}

function totalsOf(tables: readonly StudioTable[], rowsOf: (t: StudioTable) => EngineCount, sized: boolean): Totals {
  const kinds: Record<TableKind, number> = { table: 0, vector: 0, graph: 0 };
  let rows: number | null = 0;
  let counting = false;
  for (const t of tables) {
    kinds[t.kind] += 1;
    const n = rowsOf(t);
    if (n === 'counting') counting = true;
    rows = typeof n === 'number' && rows !== null ? rows + n : null;
  }
  return { tables: tables.length, rows, sizeBytes: sized ? tables.reduce((s, t) => s + t.sizeBytes, 0) : null, kinds, counting };
}

/** Totals of the engine's tables (rows as counted) and, apart, of the page's own tables. */
export function inventoryTotals(tables: readonly StudioTable[], counts: ReadonlyMap<string, EngineCount>): { engine: Totals; page: Totals } {
  const engine = tables.filter((t) => t.inEngine);
  const page = tables.filter((t) => !t.inEngine);
  return {
    engine: totalsOf(engine, (t) => counts.get(t.name) ?? 'counting', false),
    page: totalsOf(page, (t) => t.rowCount, true),
  };
}

/** A card's rows figure: the count, or what stands in its place. */
export function rowsText(n: EngineCount): string {
  if (n === 'counting') return 'counting rows…';
  if (n === 'failed') return 'rows not counted';
  return countOf(n, 'row');
}

export const ENGINE_SIZE_TEXT = 'size not reported by the engine';
