import { describe, expect, it } from 'vitest';
import type { StudioTable } from '../../../types';
import { inventoryTotals, rowsText, type EngineCount } from './inventory';

const table = (name: string, kind: StudioTable['kind'], rowCount: number, sizeBytes: number, inEngine = false): StudioTable => ({
  id: inEngine ? `engine:${name}` : name,
  name,
  kind,
  columns: [],
  rowCount,
  sizeBytes,
  description: '',
  inEngine: inEngine || undefined,
});

describe('inventory totals', () => {
  // The catalog gives an engine table 0 rows and 0 bytes: neither may reach a figure.
  const tables = [
    table('notes', 'table', 0, 0, true),
    table('embeddings', 'vector', 0, 0, true),
    table('world_economic_indicators', 'table', 3500, 286720),
    table('supply_chain_edges', 'graph', 32, 20480),
  ];

  it('counts engine rows as the engine counted them and keeps the page tables apart', () => {
    const counts = new Map<string, EngineCount>([
      ['notes', 3],
      ['embeddings', 2],
    ]);
    const { engine, page } = inventoryTotals(tables, counts);
    expect(engine).toEqual({ tables: 2, rows: 5, sizeBytes: null, kinds: { table: 1, vector: 1, graph: 0 }, counting: false });
    expect(page).toEqual({ tables: 2, rows: 3532, sizeBytes: 307200, kinds: { table: 1, vector: 0, graph: 1 }, counting: false });
  });

  it.each<[string, Array<[string, EngineCount]>, boolean]>([
    ['not counted yet', [['notes', 3]], true],
    ['still counting', [['notes', 3], ['embeddings', 'counting']], true],
    ['failed', [['notes', 3], ['embeddings', 'failed']], false],
  ])('a table %s gives no row total', (_what, entries, counting) => {
    const { engine } = inventoryTotals(tables, new Map(entries));
    expect(engine.rows).toBeNull();
    expect(engine.counting).toBe(counting);
  });

  it('words a card figure', () => {
    expect([rowsText(1234), rowsText(1), rowsText(0), rowsText('counting'), rowsText('failed')]).toEqual(['1,234 rows', '1 row', '0 rows', 'counting rows…', 'rows not counted']);
  });
});
