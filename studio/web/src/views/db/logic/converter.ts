// Turns a table or a query result into a vector collection or a graph.
import { normalizeTableName } from '../../../data/names';
import { countOf, groupDigits, readNumber } from '../../../data/numbers';
import type { RowSource } from '../../../data/samples';
import type { Row, StudioTable } from '../../../types';
import type { GraphEdge, GraphNode } from './graphAlgorithms';
import type { EmbeddingMethod, VectorRecord } from './vectorSearch';
import { cellText, cellValue } from './workbench';

export const QUERY_RESULT_SOURCE = 'Hasil_Kuiri_SQL';
export const NO_ROWS_TEXT = 'This source has no rows to convert.';
export const VECTOR_ROW_CAP = 1000;
export const GRAPH_ROW_CAP = 400;

export type { RowSource };

/**
 * What a conversion's row cap leaves out, or null when every row is taken. `total` is the
 * source's row count, null when it is only known to exceed the vectors' cap.
 */
export function capNotice(mode: 'vectors' | 'graph', total: number | null): string | null {
  const cap = mode === 'vectors' ? VECTOR_ROW_CAP : GRAPH_ROW_CAP;
  if (total !== null && total <= cap) return null;
  const of = total === null ? `more than ${groupDigits(VECTOR_ROW_CAP)}` : groupDigits(total);
  const what = mode === 'vectors' ? 'The vector converter' : 'The graph converter';
  return `${what} takes at most ${groupDigits(cap)} rows: the first ${groupDigits(cap)} of ${of} rows are converted.`;
}

export function arrayRows(rows: readonly Row[]): RowSource {
  return { length: rows.length, at: (i) => rows[i] };
}

export interface ConverterFields {
  vectorCollection: string;
  graphCollection: string;
  idColumn: string;
  titleColumn: string;
  categoryColumn: string;
  semanticColumns: string[];
  sourceColumn: string;
  targetColumn: string;
  weightColumn: string;
  relation: string;
  sourceCategory: string;
  targetCategory: string;
}

export function converterDefaults(sourceName: string, columns: readonly string[]): ConverterFields {
  const lower = sourceName.toLowerCase();
  const [relation, sourceCategory, targetCategory] = lower.includes('economic')
    ? ['LOCATED_IN', 'Negara', 'Wilayah']
    : lower.includes('research') || lower.includes('university')
      ? ['AFFILIATED_TO', 'Universiti', 'Negara']
      : ['RELATES_TO', 'Source', 'Target'];
  return {
    vectorCollection: `${sourceName}_vectors`,
    graphCollection: `${sourceName}_graph`,
    idColumn: columns[0] ?? '',
    titleColumn: columns[1] ?? '',
    // A table with fewer columns has no category column to offer: none, not a made-up name.
    categoryColumn: columns[2] ?? '',
    semanticColumns: columns.slice(0, 4),
    sourceColumn: columns[0] ?? '',
    targetColumn: columns[1] ?? '',
    weightColumn: '',
    relation,
    sourceCategory,
    targetCategory,
  };
}

/** Node ids: the value in lower case with anything but a-z, 0-9 and "_" as "_". */
export function normalizeId(value: string): string {
  return value.toLowerCase().replace(/[^a-z0-9_]/g, '_');
}

interface VectorRowParts {
  embedText: string;
  id: string;
  title: string;
  category: string;
  text: string;
}

function vectorRowParts(row: Row, n: number, fields: ConverterFields): VectorRowParts {
  const title = cellText(cellValue(row, fields.titleColumn));
  const category = cellText(cellValue(row, fields.categoryColumn));
  const text = fields.semanticColumns.map((c) => `${c}: ${cellText(cellValue(row, c))}`).join(' | ');
  const shownTitle = title || `Item #${n}`;
  return {
    embedText: `${shownTitle} ${category} ${text}`,
    id: cellText(cellValue(row, fields.idColumn)) || `vec_${n}`,
    title: shownTitle,
    category: category || 'Custom',
    text,
  };
}

/** The texts to embed, one per row of the first 1000. */
export function vectorEmbedTexts(rows: RowSource, fields: ConverterFields): string[] {
  const count = Math.min(rows.length, VECTOR_ROW_CAP);
  const texts: string[] = [];
  for (let i = 0; i < count; i += 1) texts.push(vectorRowParts(rows.at(i), i + 1, fields).embedText);
  return texts;
}

export function vectorRecords(rows: RowSource, fields: ConverterFields, vectors: readonly number[][], method: EmbeddingMethod): VectorRecord[] {
  const count = Math.min(rows.length, VECTOR_ROW_CAP, vectors.length);
  const records: VectorRecord[] = [];
  for (let i = 0; i < count; i += 1) {
    const { id, title, category, text } = vectorRowParts(rows.at(i), i + 1, fields);
    records.push({ id, title, category, text, vector: vectors[i], embeddingMethod: method });
  }
  return records;
}

const column = (name: string, type: string, primaryKey = false) => ({ name, type, primaryKey, nullable: !primaryKey, indexed: primaryKey });

export function vectorStudioTable(collection: string, count: number, method: EmbeddingMethod): StudioTable {
  const name = normalizeTableName(collection);
  const methodName = method === 'minilm-6-v2' ? 'MiniLM-L6-v2' : 'TF-IDF fallback';
  return {
    id: name,
    name,
    kind: 'vector',
    columns: [column('id', 'TEXT', true), column('title', 'TEXT'), column('category', 'TEXT'), column('text_content', 'TEXT'), column('vector_384d', 'VECTOR(384)')],
    rowCount: count,
    sizeBytes: 1536 * count,
    description: `${countOf(count, 'x 384-D vector')} embedded via ${methodName}; searched by exact cosine scan`,
  };
}

function readWeight(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 1;
  if (typeof value === 'string') return readNumber(value.trim()) ?? 1;
  return 1;
}

/** Place of node i of d on the layout ellipse. */
export function ellipsePosition(i: number, d: number): { x: number; y: number } {
  const angle = (i / d) * 2 * Math.PI;
  const f = Math.min(260, Math.max(140, 9 * d));
  return { x: Math.round(420 + f * Math.cos(angle)), y: Math.round(280 + 0.75 * f * Math.sin(angle)) };
}

export interface ConvertedGraph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

/**
 * One node per id over the first 400 rows, source values first; values whose ids coincide make
 * one node named after the first. Every row with both values gives an edge.
 */
export function buildGraph(rows: RowSource, fields: ConverterFields): ConvertedGraph {
  const count = Math.min(rows.length, GRAPH_ROW_CAP);
  const ends: Array<[string, string]> = [];
  for (let i = 0; i < count; i += 1) {
    const row = rows.at(i);
    ends.push([cellText(cellValue(row, fields.sourceColumn)).trim(), cellText(cellValue(row, fields.targetColumn)).trim()]);
  }
  const byId = new Map<string, Omit<GraphNode, 'x' | 'y'>>();
  const addNode = (value: string, role: 'source' | 'target') => {
    const id = normalizeId(value);
    if (value === '' || byId.has(id)) return;
    byId.set(id, {
      id,
      label: value,
      category: role === 'source' ? fields.sourceCategory : fields.targetCategory,
      country: role === 'source' ? 'Source' : 'Target',
      properties: { name: value, role },
    });
  };
  for (const [source] of ends) addNode(source, 'source');
  for (const [, target] of ends) addNode(target, 'target');
  const placed = [...byId.values()];
  const nodes = placed.map((node, i) => ({ ...node, ...ellipsePosition(i, placed.length) }));
  const label = fields.relation.toUpperCase().replace(/\s/g, '_');
  const edges: GraphEdge[] = [];
  ends.forEach(([source, target], i) => {
    if (source === '' || target === '') return;
    edges.push({
      id: `e_${i + 1}`,
      source: normalizeId(source),
      target: normalizeId(target),
      label,
      weight: readWeight(cellValue(rows.at(i), fields.weightColumn)),
    });
  });
  return { nodes, edges };
}

export function graphStudioTable(collection: string, graph: ConvertedGraph, sourceLabel: string): StudioTable {
  const name = normalizeTableName(collection);
  return {
    id: name,
    name,
    kind: 'graph',
    columns: [column('id', 'TEXT', true), column('label', 'TEXT'), column('category', 'TEXT'), column('source', 'TEXT'), column('target', 'TEXT'), column('relation', 'TEXT')],
    rowCount: graph.nodes.length,
    sizeBytes: 512 * graph.nodes.length,
    description: `${countOf(graph.nodes.length, 'node')} and ${countOf(graph.edges.length, 'edge')} built from ${sourceLabel}`,
  };
}

export interface GraphPreview {
  edges: Array<{ source: string; target: string; label: string; weight: string }>;
  nodeCount: number;
  edgeCount: number;
}

export function graphPreview(rows: RowSource, fields: ConverterFields): GraphPreview {
  const graph = buildGraph(rows, fields);
  const label = fields.relation.toUpperCase().replace(/\s/g, '_');
  const edges = [];
  for (let i = 0; i < Math.min(3, rows.length); i += 1) {
    const row = rows.at(i);
    edges.push({
      source: cellText(cellValue(row, fields.sourceColumn)).trim(),
      target: cellText(cellValue(row, fields.targetColumn)).trim(),
      label,
      weight: readWeight(cellValue(row, fields.weightColumn)).toFixed(2),
    });
  }
  return { edges, nodeCount: graph.nodes.length, edgeCount: graph.edges.length };
}

/** The first five components of the preview vector, four decimals each. */
export function vectorPreview(vector: readonly number[]): string[] {
  return vector.slice(0, 5).map((v) => v.toFixed(4));
}
