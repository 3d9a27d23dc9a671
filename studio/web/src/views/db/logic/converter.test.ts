import { describe, expect, it } from 'vitest';
import type { Row } from '../../../types';
import {
  arrayRows,
  buildGraph,
  capNotice,
  converterDefaults,
  ellipsePosition,
  graphPreview,
  graphStudioTable,
  vectorEmbedTexts,
  vectorPreview,
  vectorRecords,
  vectorStudioTable,
  type ConverterFields,
} from './converter';

describe('converter defaults', () => {
  it.each([
    ['world_economic_indicators', ['id', 'country_code', 'country_name', 'region', 'year'], 'id', 'country_code', 'country_name', ['id', 'country_code', 'country_name', 'region'], ['LOCATED_IN', 'Negara', 'Wilayah']],
    ['university_research', ['rank_id', 'institution_name', 'country'], 'rank_id', 'institution_name', 'country', ['rank_id', 'institution_name', 'country'], ['AFFILIATED_TO', 'Universiti', 'Negara']],
    ['lab_research_notes', ['a', 'b', 'c'], 'a', 'b', 'c', ['a', 'b', 'c'], ['AFFILIATED_TO', 'Universiti', 'Negara']],
    ['Hasil_Kuiri_SQL', ['src', 'dst'], 'src', 'dst', '', ['src', 'dst'], ['RELATES_TO', 'Source', 'Target']],
  ])('for %s', (source, columns, id, title, category, semantic, [relation, sourceCategory, targetCategory]) => {
    expect(converterDefaults(source, columns)).toEqual({
      vectorCollection: `${source}_vectors`,
      graphCollection: `${source}_graph`,
      idColumn: id,
      titleColumn: title,
      categoryColumn: category,
      semanticColumns: semantic,
      sourceColumn: columns[0],
      targetColumn: columns[1],
      weightColumn: '',
      relation,
      sourceCategory,
      targetCategory,
    });
  });
});

describe('converter defaults name only the columns the table has', () => {
  it.each([[[]], [['id']], [['src', 'dst']], [['a', 'b', 'c']], [['id', 'name', 'cat', 'note', 'extra']]])('%j', (columns) => {
    const d = converterDefaults('t', columns);
    for (const key of ['idColumn', 'titleColumn', 'categoryColumn', 'sourceColumn', 'targetColumn', 'weightColumn'] as const) {
      if (d[key] !== '') expect(columns).toContain(d[key]);
    }
    for (const c of d.semanticColumns) expect(columns).toContain(c);
  });
});

const fields = (over: Partial<ConverterFields>): ConverterFields => ({ ...converterDefaults('t', ['id', 'name', 'cat', 'note']), ...over });

describe('vector conversion', () => {
  const rows: Row[] = [
    { id: 7, name: 'Alpha', cat: null, note: 'x' },
    { name: '', cat: 'Lab', note: 2.5 },
  ];
  const f = fields({ semanticColumns: ['name', 'note'] });

  it('builds the embedding text and the record fields', () => {
    expect(vectorEmbedTexts(arrayRows(rows), f)).toEqual(['Alpha  name: Alpha | note: x', 'Item #2 Lab name:  | note: 2.5']);
    expect(vectorRecords(arrayRows(rows), f, [[1], [2]], 'tfidf-fallback')).toEqual([
      { id: '7', title: 'Alpha', category: 'Custom', text: 'name: Alpha | note: x', vector: [1], embeddingMethod: 'tfidf-fallback' },
      { id: 'vec_2', title: 'Item #2', category: 'Lab', text: 'name:  | note: 2.5', vector: [2], embeddingMethod: 'tfidf-fallback' },
    ]);
  });

  it('reads "__proto__" as an ordinary column', () => {
    const row: Row = JSON.parse('{"__proto__": "Owned", "id": "p1"}');
    expect(vectorRecords(arrayRows([row]), fields({ titleColumn: '__proto__', semanticColumns: [] }), [[0]], 'demo-hash')[0].title).toBe('Owned');
    expect(vectorRecords(arrayRows([{ id: 'q' }]), fields({ titleColumn: 'constructor', semanticColumns: [] }), [[0]], 'demo-hash')[0].title).toBe('Item #1');
  });

  it('takes at most the first 1000 rows', () => {
    const many = { length: 1500, at: (i: number): Row => ({ id: i, name: `n${i}` }) };
    const texts = vectorEmbedTexts(many, f);
    expect(texts).toHaveLength(1000);
    expect(texts[999].startsWith('n999 ')).toBe(true);
  });

  it('adds a vector table named after the normalised collection', () => {
    expect(vectorStudioTable(' My Coll! ', 3, 'minilm-6-v2')).toMatchObject({
      id: 'my_coll_',
      name: 'my_coll_',
      kind: 'vector',
      rowCount: 3,
      sizeBytes: 4608,
      description: '3 x 384-D vectors embedded via MiniLM-L6-v2; searched by exact cosine scan',
    });
    const table = vectorStudioTable('v', 1, 'tfidf-fallback');
    expect(table.description).toBe('1 x 384-D vector embedded via TF-IDF fallback; searched by exact cosine scan');
    expect(table.columns.map((c) => `${c.name} ${c.type}`)).toEqual(['id TEXT', 'title TEXT', 'category TEXT', 'text_content TEXT', 'vector_384d VECTOR(384)']);
  });

  it('previews five components with four decimals', () => {
    expect(vectorPreview([0.123456, -0.5, 1, 0, 0.00005, 9])).toEqual(['0.1235', '-0.5000', '1.0000', '0.0000', '0.0001']);
  });
});

describe('graph conversion', () => {
  it.each([
    // f = min(260, max(140, 9d)); x = 420 + f cos, y = 280 + 0.75 f sin
    [0, 1, { x: 560, y: 280 }],
    [1, 2, { x: 280, y: 280 }],
    [1, 4, { x: 420, y: 385 }],
    [3, 4, { x: 420, y: 175 }],
    [2, 16, { x: 522, y: 356 }], // f = 144 at 45 degrees
    [5, 20, { x: 420, y: 415 }], // f = 180
    [10, 40, { x: 420, y: 475 }], // f capped at 260
  ])('places node %i of %i', (i, d, place) => {
    expect(ellipsePosition(i, d)).toEqual(place);
  });

  const rows: Row[] = [
    { from: 'New York', to: 'USA', w: '0.5' },
    { from: ' new_york ', to: 'Canada', w: 'heavy' },
    { from: 'Paris', to: '  ', w: 3 },
    { from: 'USA', to: 'Paris', w: null },
  ];
  const f = fields({ sourceColumn: 'from', targetColumn: 'to', weightColumn: 'w', relation: 'located in', sourceCategory: 'City', targetCategory: 'Country' });

  it('makes one node per id, source values first, and one edge per complete row', () => {
    const graph = buildGraph(arrayRows(rows), f);
    expect(graph.nodes.map((n) => [n.id, n.label, n.category, n.country, n.properties])).toEqual([
      ['new_york', 'New York', 'City', 'Source', { name: 'New York', role: 'source' }],
      ['paris', 'Paris', 'City', 'Source', { name: 'Paris', role: 'source' }],
      ['usa', 'USA', 'City', 'Source', { name: 'USA', role: 'source' }],
      ['canada', 'Canada', 'Country', 'Target', { name: 'Canada', role: 'target' }],
    ]);
    expect(graph.nodes.map((n) => [n.x, n.y])).toEqual([[560, 280], [420, 385], [280, 280], [420, 175]]);
    expect(graph.edges).toEqual([
      { id: 'e_1', source: 'new_york', target: 'usa', label: 'LOCATED_IN', weight: 0.5 },
      { id: 'e_2', source: 'new_york', target: 'canada', label: 'LOCATED_IN', weight: 1 },
      { id: 'e_4', source: 'usa', target: 'paris', label: 'LOCATED_IN', weight: 1 },
    ]);
  });

  it('takes at most the first 400 rows', () => {
    const many = { length: 450, at: (i: number): Row => ({ id: `a${i}`, name: `b${i}` }) };
    const graph = buildGraph(many, fields({}));
    expect(graph.edges).toHaveLength(400);
    expect(graph.edges[399].id).toBe('e_400');
    expect(graph.nodes).toHaveLength(800);
  });

  it('adds a graph table sized by node and previews the first three rows', () => {
    const graph = buildGraph(arrayRows(rows), f);
    expect(graphStudioTable('Trade Graph', graph, 'cities')).toMatchObject({ id: 'trade_graph', kind: 'graph', rowCount: 4, sizeBytes: 2048 });
    expect(graphPreview(arrayRows(rows), f)).toEqual({
      edges: [
        { source: 'New York', target: 'USA', label: 'LOCATED_IN', weight: '0.50' },
        { source: 'new_york', target: 'Canada', label: 'LOCATED_IN', weight: '1.00' },
        { source: 'Paris', target: '', label: 'LOCATED_IN', weight: '3.00' },
      ],
      nodeCount: 4,
      edgeCount: 3,
    });
  });
});

describe('row caps', () => {
  it.each<['vectors' | 'graph', number | null, string | null]>([
    ['vectors', 1000, null],
    ['vectors', 1001, 'The vector converter takes at most 1,000 rows: the first 1,000 of 1,001 rows are converted.'],
    ['vectors', 4800, 'The vector converter takes at most 1,000 rows: the first 1,000 of 4,800 rows are converted.'],
    ['vectors', null, 'The vector converter takes at most 1,000 rows: the first 1,000 of more than 1,000 rows are converted.'],
    ['graph', 400, null],
    ['graph', 401, 'The graph converter takes at most 400 rows: the first 400 of 401 rows are converted.'],
    ['graph', 4800, 'The graph converter takes at most 400 rows: the first 400 of 4,800 rows are converted.'],
    ['graph', null, 'The graph converter takes at most 400 rows: the first 400 of more than 1,000 rows are converted.'],
  ])('%s of %j rows: %j', (mode, total, text) => {
    expect(capNotice(mode, total)).toBe(text);
  });
});
