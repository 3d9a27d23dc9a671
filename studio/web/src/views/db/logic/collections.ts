// The graph and vector collections kept in local storage and handed between screens by window
// events. Stored entries and event details are checked for shape before use: an entry that does
// not parse or is not a list counts as absent, a damaged element is dropped, always with a warning.
import type { GraphEdge, GraphNode } from './graphAlgorithms';
import { VECTORS_EVENT, VECTORS_KEY } from '../../../data/vectors';
import { SAMPLE_DOCS, SAMPLE_GRAPH_NODES } from '../../../data/samples';
import type { EmbeddingMethod, VectorRecord } from './vectorSearch';

export { VECTORS_EVENT, VECTORS_KEY };

export const GRAPH_NODES_KEY = 'quorvel_custom_graph_nodes_v1';
export const GRAPH_EDGES_KEY = 'quorvel_custom_graph_edges_v1';
export const IMPORTS_KEY = 'quorvel_studio_imports_v1';
export const GRAPH_EVENT = 'quorvel_graph_updated';

const WARN = '[QuorvelViews]';

export interface GraphCollection {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isText = (v: unknown): v is string => typeof v === 'string';

function toNode(v: unknown): GraphNode | null {
  if (!isObject(v) || !isText(v.id) || v.id === '' || !isText(v.label) || !isText(v.category) || !isText(v.country)) return null;
  if (!isFiniteNumber(v.x) || !isFiniteNumber(v.y)) return null;
  if (v.properties !== undefined && !isObject(v.properties)) return null;
  return { id: v.id, label: v.label, category: v.category, country: v.country, properties: (v.properties as Record<string, unknown>) ?? {}, x: v.x, y: v.y };
}

function toEdge(v: unknown): GraphEdge | null {
  if (!isObject(v) || !isText(v.id) || !isText(v.source) || !isText(v.target) || !isText(v.label) || !isFiniteNumber(v.weight)) return null;
  return { id: v.id, source: v.source, target: v.target, label: v.label, weight: v.weight };
}

const METHODS: readonly EmbeddingMethod[] = ['minilm-6-v2', 'tfidf-fallback', 'demo-hash'];

function toVectorRecord(v: unknown): VectorRecord | null {
  if (!isObject(v) || !isText(v.id) || !isText(v.title) || !isText(v.category) || !isText(v.text)) return null;
  if (!Array.isArray(v.vector) || !v.vector.every(isFiniteNumber)) return null;
  const record: VectorRecord = { id: v.id, title: v.title, category: v.category, text: v.text, vector: v.vector };
  if (v.embeddingMethod !== undefined) {
    if (!METHODS.includes(v.embeddingMethod as EmbeddingMethod)) return null;
    record.embeddingMethod = v.embeddingMethod as EmbeddingMethod;
  }
  return record;
}

function checkList<T>(what: string, value: unknown, check: (v: unknown) => T | null): T[] | null {
  if (!Array.isArray(value)) {
    console.warn(`${WARN} ${what} is not a list; ignoring it`);
    return null;
  }
  const out: T[] = [];
  let dropped = 0;
  for (const item of value) {
    const checked = check(item);
    if (checked) out.push(checked);
    else dropped += 1;
  }
  if (dropped > 0) console.warn(`${WARN} dropped ${dropped} damaged entr${dropped === 1 ? 'y' : 'ies'} of ${what}`);
  return out;
}

/** Nodes (a repeated id keeps the first node) and edges, or null when the graph is damaged. */
export function checkGraph(what: string, nodes: unknown, edges: unknown): GraphCollection | null {
  const nodeList = checkList(`${what} nodes`, nodes, toNode);
  const edgeList = checkList(`${what} edges`, edges, toEdge);
  if (!nodeList || !edgeList) return null;
  const seen = new Set<string>();
  const unique = nodeList.filter((n) => {
    if (seen.has(n.id)) return false;
    seen.add(n.id);
    return true;
  });
  if (unique.length < nodeList.length) console.warn(`${WARN} ${what} repeats node ids; keeping the first of each`);
  return { nodes: unique, edges: edgeList };
}

export function checkVectors(what: string, value: unknown): VectorRecord[] | null {
  return checkList(what, value, toVectorRecord);
}

function readStored(key: string): { found: boolean; value?: unknown } {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    return { found: false };
  }
  if (raw === null) return { found: false };
  try {
    return { found: true, value: JSON.parse(raw) };
  } catch {
    console.warn(`${WARN} stored "${key}" is not JSON; ignoring it`);
    return { found: false };
  }
}

function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`${WARN} could not store "${key}"`, error);
  }
}

/** The stored graph, or null when none is stored or it is damaged. */
export function loadStoredGraph(): GraphCollection | null {
  const nodes = readStored(GRAPH_NODES_KEY);
  const edges = readStored(GRAPH_EDGES_KEY);
  if (!nodes.found || !edges.found) return null;
  return checkGraph('stored graph', nodes.value, edges.value);
}

export function storeGraph(graph: GraphCollection): void {
  writeStored(GRAPH_NODES_KEY, graph.nodes);
  writeStored(GRAPH_EDGES_KEY, graph.edges);
}

export function dropStoredGraph(): void {
  try {
    localStorage.removeItem(GRAPH_NODES_KEY);
    localStorage.removeItem(GRAPH_EDGES_KEY);
  } catch {
    // storage unavailable: nothing was kept either
  }
}

export function loadStoredVectors(): VectorRecord[] | null {
  const stored = readStored(VECTORS_KEY);
  if (!stored.found) return null;
  return checkVectors('stored vectors', stored.value);
}

export function storeVectors(records: readonly VectorRecord[]): void {
  writeStored(VECTORS_KEY, records);
}

export interface ImportHistoryEntry {
  file: string;
  format: string;
  table: string;
  rows: number;
  size: number;
  status: string;
  time: string;
}

function toImport(v: unknown): ImportHistoryEntry | null {
  if (!isObject(v)) return null;
  const text = (x: unknown) => (isText(x) ? x : isFiniteNumber(x) ? String(x) : '');
  const number = (x: unknown) => (isFiniteNumber(x) ? x : 0);
  return {
    file: text(v.file),
    format: text(v.format),
    table: text(v.table ?? v.targetTable),
    rows: number(v.rows),
    size: number(v.size),
    status: text(v.status),
    time: text(v.time),
  };
}

/** The import history another screen writes; this module only reads it. */
export function loadImportHistory(): ImportHistoryEntry[] {
  const stored = readStored(IMPORTS_KEY);
  if (!stored.found) return [];
  return checkList('import history', stored.value, toImport) ?? [];
}

export function broadcastGraph(graph: GraphCollection): void {
  window.dispatchEvent(new CustomEvent(GRAPH_EVENT, { detail: { nodes: graph.nodes, edges: graph.edges } }));
}


/** The graph an event carries, or null (with a warning) when its detail is damaged. */
export function graphFromEvent(event: Event): GraphCollection | null {
  const detail = (event as CustomEvent).detail;
  if (!isObject(detail)) {
    console.warn(`${WARN} ${GRAPH_EVENT} without a graph; ignoring it`);
    return null;
  }
  return checkGraph(GRAPH_EVENT, detail.nodes, detail.edges);
}

export function vectorsFromEvent(event: Event): VectorRecord[] | null {
  return checkVectors(VECTORS_EVENT, (event as CustomEvent).detail);
}

/**
 * What a shown collection is: the page's built-in samples, one kept in this browser (from the
 * converter or Add), or nothing. Both views work on browser-kept collections only, so they say
 * which, lest a collection pass for data of the open database.
 */
export type CollectionOrigin = 'sample' | 'browser' | 'empty';

function originOf(ids: readonly string[], sampleIds: ReadonlySet<string>): CollectionOrigin {
  if (ids.length === 0) return 'empty';
  return ids.every((id) => sampleIds.has(id)) ? 'sample' : 'browser';
}

const SAMPLE_NODE_IDS = new Set(SAMPLE_GRAPH_NODES.map((n) => n.id));
const SAMPLE_DOC_IDS = new Set(SAMPLE_DOCS.map((d) => d.id));

export function graphOrigin(graph: GraphCollection): CollectionOrigin {
  return originOf(graph.nodes.map((n) => n.id), SAMPLE_NODE_IDS);
}

export function vectorsOrigin(records: readonly { id: string }[]): CollectionOrigin {
  return originOf(records.map((r) => r.id), SAMPLE_DOC_IDS);
}

const NOT_A_DATABASE = ' — not read from any database.';
const EMPTY_NOTICE = 'No collection kept in this browser yet: "Convert to Vector / Graph" builds one from a table or a query result.';

export const ORIGIN_NOTICES: Record<'graph' | 'vectors', Record<CollectionOrigin, string>> = {
  graph: {
    sample: `Sample graph: the page's built-in demo collection, kept in this browser${NOT_A_DATABASE}`,
    browser: `Graph kept in this browser (built with the converter)${NOT_A_DATABASE}`,
    empty: EMPTY_NOTICE,
  },
  vectors: {
    sample: `Sample documents: the page's built-in demo collection, kept in this browser${NOT_A_DATABASE}`,
    browser: `Collection kept in this browser (built with the converter or Add)${NOT_A_DATABASE}`,
    empty: EMPTY_NOTICE,
  },
};
