// Documents the demo interpreter's vector statements search: the eight samples plus rows
// indexed with CREATE VECTOR INDEX.
import { SAMPLE_DOCS } from '../data/samples';
import { embedText, isModelReady } from './embedder';
import type { Row } from '../types';

export interface KnowledgeDoc {
  id: string;
  title: string;
  category: string;
  text: string;
  embeddingMethod: 'minilm-6-v2' | 'tfidf-fallback';
  vector: number[];
}

const index = new Map<string, KnowledgeDoc>();
let samples: Promise<void> | null = null;

function method(): KnowledgeDoc['embeddingMethod'] {
  return isModelReady() ? 'minilm-6-v2' : 'tfidf-fallback';
}

export function knowledgeDocs(): KnowledgeDoc[] {
  return [...index.values()];
}

export function resetKnowledgeIndexForTests(): void {
  index.clear();
  samples = null;
}

/** Embeds the sample documents once per page life; concurrent callers share the work. */
export function indexSampleDocs(): Promise<void> {
  if (!samples) {
    samples = (async () => {
      for (const d of SAMPLE_DOCS) {
        const vector = await embedText(`${d.title}. ${d.text}`);
        index.set(d.id, { ...d, embeddingMethod: method(), vector });
      }
    })();
  }
  return samples;
}

export async function indexTableRows(category: string, rows: ArrayLike<Row>, columns: string[]): Promise<number> {
  let n = 0;
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    const texts = columns.map((c) => row[c]).filter((v): v is string => typeof v === 'string' && v.length > 0);
    if (texts.length === 0) continue;
    const rowId = row.id;
    const id = `${category}:${rowId !== undefined && rowId !== null ? String(rowId) : String(n)}`;
    const first = row[columns[0]];
    index.set(id, {
      id,
      title: first === undefined || first === null ? id : String(first),
      category,
      text: texts.join('. '),
      embeddingMethod: method(),
      vector: await embedText(texts.join('. ')),
    });
    n++;
  }
  return n;
}
