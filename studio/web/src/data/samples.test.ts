import { describe, expect, it } from 'vitest';
import fixtures from '../testdata/fixtures.json';
import {
  COUNTRY_SEEDS,
  ECONOMIC_ROW_COUNT,
  SAMPLE_DOCS,
  SAMPLE_GRAPH_EDGES,
  SAMPLE_GRAPH_NODES,
  economicRow,
  sampleTables,
  universityRow,
} from './samples';

describe('sample tables', () => {
  it('lists the five tables with their kinds, counts and sizes', () => {
    expect(sampleTables().map((t) => [t.name, t.kind, t.rowCount, t.sizeBytes, t.columns.length])).toEqual([
      ['world_economic_indicators', 'table', 3500, 286720, 11],
      ['university_research', 'table', 1200, 131072, 8],
      ['supply_chain_nodes', 'graph', 18, 16384, 5],
      ['supply_chain_edges', 'graph', 32, 20480, 4],
      ['scientific_vectors', 'vector', 500, 1048576, 5],
    ]);
    expect(COUNTRY_SEEDS).toHaveLength(70);
    expect(ECONOMIC_ROW_COUNT).toBe(3500);
  });

  // Reference values come from testdata/make_fixtures.py, not from the generator.
  it.each(Object.entries(fixtures.economic))('economic row at index %s matches the reference', (index, expected) => {
    const row = economicRow(Number(index));
    for (const [k, v] of Object.entries(expected)) expect(row[k], k).toBe(v);
  });

  it('economic rows carry names and regions of their seed', () => {
    expect([economicRow(0).country_name, economicRow(0).region]).toEqual(['Malaysia', 'East Asia & Pacific']);
    expect(economicRow(3499).country_code).toBe('CIV');
  });

  it.each(Object.entries(fixtures.university))('university row %s matches the reference', (n, expected) => {
    const row = universityRow(Number(n));
    for (const [k, v] of Object.entries(expected)) expect(row[k], k).toBe(v);
    expect(row.rank_id).toBe(Number(n));
  });

  it('names affiliates after the 20 seed institutions', () => {
    expect(universityRow(20).institution_name).toBe('Universidad Nacional Autonoma de Mexico');
    expect(universityRow(21).institution_name).toBe('Massachusetts Institute of Technology - Research Affiliate #2');
    expect(universityRow(1200).institution_name).toBe('Universidad Nacional Autonoma de Mexico - Research Affiliate #60');
  });

  it('has the supply-chain graph and the eight documents', () => {
    expect(SAMPLE_GRAPH_NODES).toHaveLength(18);
    expect(SAMPLE_GRAPH_EDGES).toHaveLength(32);
    const ids = new Set(SAMPLE_GRAPH_NODES.map((n) => n.id));
    expect(ids.has('asml_lithography') && ids.has('nvidia_computing')).toBe(true);
    expect(SAMPLE_GRAPH_EDGES.map((e) => e.id)).toEqual(Array.from({ length: 32 }, (_, i) => `e${i + 1}`));
    for (const e of SAMPLE_GRAPH_EDGES) {
      expect(ids.has(e.source) && ids.has(e.target)).toBe(true);
      expect(e.weight).toBeGreaterThanOrEqual(0.86);
      expect(e.weight).toBeLessThanOrEqual(0.99);
    }
    expect(SAMPLE_DOCS.map((d) => d.id)).toEqual(['vec_01', 'vec_02', 'vec_03', 'vec_04', 'vec_05', 'vec_06', 'vec_07', 'vec_08']);
  });
});
