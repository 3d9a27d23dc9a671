// Document chunks with their vectors, kept in IndexedDB and searched by exact dot product.
import { embedText, noteStoredChunks } from './embedder';

export const RAG_DB = 'quorvel-rag-vectors';
export const RAG_STORE = 'vectors';

export interface RagChunk {
  id: string;
  docId: string;
  chunkIndex: number;
  text: string;
  vector: Float32Array | number[];
  folderId?: string;
  docName?: string;
  [extra: string]: unknown;
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(RAG_DB, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(RAG_STORE)) req.result.createObjectStore(RAG_STORE, { keyPath: 'id' });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
  });
}

function toStored(c: RagChunk): Record<string, unknown> {
  return {
    id: c.id,
    docId: c.docId,
    chunkIndex: c.chunkIndex,
    text: c.text,
    vector: Array.from(c.vector),
    folderId: c.folderId,
    docName: c.docName,
  };
}

/** A stored record counts only when it has the record's shape. */
function fromStored(v: unknown): RagChunk | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || typeof o.docId !== 'string' || typeof o.text !== 'string' || !Array.isArray(o.vector)) return null;
  if (!o.vector.every((x) => typeof x === 'number')) return null;
  return {
    id: o.id,
    docId: o.docId,
    chunkIndex: typeof o.chunkIndex === 'number' ? o.chunkIndex : 0,
    text: o.text,
    vector: Float32Array.from(o.vector as number[]),
    folderId: typeof o.folderId === 'string' ? o.folderId : undefined,
    docName: typeof o.docName === 'string' ? o.docName : undefined,
  };
}

export async function putChunks(chunks: RagChunk[]): Promise<void> {
  const db = await openDb();
  try {
    const tx = db.transaction(RAG_STORE, 'readwrite');
    const store = tx.objectStore(RAG_STORE);
    for (const c of chunks) store.put(toStored(c));
    await done(tx);
  } finally {
    db.close();
  }
}

/** Reads, clears and writes back the other documents' chunks inside one transaction. */
export async function deleteDocChunks(docId: string): Promise<void> {
  const db = await openDb();
  try {
    const tx = db.transaction(RAG_STORE, 'readwrite');
    const store = tx.objectStore(RAG_STORE);
    const all = store.getAll();
    all.onsuccess = () => {
      const keep = (all.result as unknown[]).filter((r) => !(r && typeof r === 'object' && (r as { docId?: unknown }).docId === docId));
      const clear = store.clear();
      clear.onsuccess = () => {
        for (const r of keep) store.put(r);
      };
    };
    await done(tx);
  } finally {
    db.close();
  }
}

export async function loadAllChunks(): Promise<RagChunk[]> {
  const db = await openDb();
  let raw: unknown[];
  try {
    const tx = db.transaction(RAG_STORE, 'readonly');
    const req = tx.objectStore(RAG_STORE).getAll();
    raw = await new Promise<unknown[]>((resolve, reject) => {
      req.onsuccess = () => resolve(req.result as unknown[]);
      req.onerror = () => reject(req.error);
    });
  } finally {
    db.close();
  }
  const chunks: RagChunk[] = [];
  for (const r of raw) {
    const c = fromStored(r);
    if (c) chunks.push(c);
    else console.warn('[QuorvelRag] ignoring a stored vector record of the wrong shape');
  }
  noteStoredChunks(chunks.map((c) => c.text));
  return chunks;
}

export function dotCommon(a: ArrayLike<number>, b: ArrayLike<number>): number {
  const n = Math.min(a.length, b.length);
  let s = 0;
  for (let i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

export async function searchChunks(query: string, k = 5, docIds?: string[]): Promise<Array<{ record: RagChunk; score: number }>> {
  const q = await embedText(query);
  let chunks = await loadAllChunks();
  if (docIds) {
    const wanted = new Set(docIds);
    chunks = chunks.filter((c) => wanted.has(c.docId));
  }
  return chunks
    .map((record) => ({ record, score: dotCommon(q, record.vector) }))
    .sort((a, b) => b.score - a.score)
    .slice(0, k);
}
