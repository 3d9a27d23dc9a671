import { useState } from 'react';
import { sampleVectorRecords } from '../../data/samples';
import { demoHashEmbed } from '../../memory/demoHashEmbed';
import { embedText, embedTexts, hashEmbed, isModelReady, loadEmbedder } from '../../memory/embedder';
import type { ViewsEnv } from './env';
import { useWindowEvent } from './store';
import { ORIGIN_NOTICES, VECTORS_EVENT, loadStoredVectors, storeVectors, vectorsFromEvent, vectorsOrigin } from './logic/collections';
import {
  METHOD_NAMES,
  collectionMethod,
  indexLine,
  matchLabel,
  queryVector,
  searchVectors,
  similarityBand,
  type Metric,
  type VectorHit,
  type VectorRecord,
} from './logic/vectorSearch';
import { countOf } from '../../data/numbers';

const TOP_K = [3, 5, 8, 15];
export const VECTOR_EXAMPLES = [
  'write-ahead log durability',
  'nearest neighbour graph search',
  'sentence embeddings and meaning',
  'chip lithography supply',
  'inflation and economic growth',
  '[0.082, 0.145, -0.033, 0.921]',
];

function initialRecords(env: ViewsEnv): VectorRecord[] {
  const stored = loadStoredVectors();
  if (stored) return stored;
  return env.tables.some((t) => t.kind === 'vector') ? sampleVectorRecords() : [];
}

export function VectorExplorer({ env }: { env: ViewsEnv }) {
  const [records, setRecords] = useState<VectorRecord[]>(() => initialRecords(env));
  const [query, setQuery] = useState('');
  const [metric, setMetric] = useState<Metric>('cosine');
  const [topK, setTopK] = useState(5);
  const [hits, setHits] = useState<VectorHit[] | null>(null);
  const [notice, setNotice] = useState('');
  const [neural, setNeural] = useState(() => isModelReady() && collectionMethod(records) === 'minilm-6-v2');
  const [progress, setProgress] = useState<number | null>(null);
  const [addForm, setAddForm] = useState({ title: '', category: '', text: '' });
  const method = collectionMethod(records);
  const origin = vectorsOrigin(records);

  const replace = (next: VectorRecord[]) => {
    setRecords(next);
    storeVectors(next);
    setHits(null);
  };

  useWindowEvent(VECTORS_EVENT, (event) => {
    const next = vectorsFromEvent(event);
    if (next) replace(next);
  });

  const model = isModelReady() ? embedText : undefined;

  const search = async (text = query, m = metric, k = topK) => {
    setNotice('');
    const q = await queryVector(text, neural, method, { model, tfidf: hashEmbed, hash: demoHashEmbed });
    if ('notice' in q) {
      setHits(null);
      setNotice(q.notice);
      return;
    }
    setHits(searchVectors(records, q.vector, m, k));
  };

  const add = async () => {
    const joined = `${addForm.title} ${addForm.category} ${addForm.text}`;
    let vector: number[];
    let made: VectorRecord['embeddingMethod'];
    if (neural && model) {
      vector = await model(joined);
      made = 'minilm-6-v2';
    } else if (method === 'tfidf-fallback') {
      vector = hashEmbed(joined);
      made = 'tfidf-fallback';
    } else if (method === 'demo-hash') {
      vector = demoHashEmbed(joined);
      made = 'demo-hash';
    } else {
      setNotice('Turn on "Use neural embeddings" before adding to this collection.');
      return;
    }
    const record: VectorRecord = { id: `custom_vec_${Date.now()}`, title: addForm.title, category: addForm.category, text: addForm.text, vector };
    if (made !== 'demo-hash') record.embeddingMethod = made;
    replace([record, ...records]);
    setAddForm({ title: '', category: '', text: '' });
  };

  const useNeural = async () => {
    setNotice('');
    setProgress(0);
    const ready = await loadEmbedder((percent) => setProgress(percent));
    setProgress(null);
    if (!ready) {
      setNotice('The embedding model could not be loaded; staying on the hash projection.');
      return;
    }
    const vectors = await embedTexts(records.map((r) => `${r.title}. ${r.text}`));
    replace(records.map((r, i) => ({ ...r, vector: vectors[i], embeddingMethod: 'minilm-6-v2' })));
    setNeural(true);
  };

  const resetDefault = () => {
    replace(sampleVectorRecords());
    setNeural(false);
    setNotice('');
  };

  return (
    <div className="views-pane vector-explorer">
      <p className="views-origin" role="note" data-testid="vector-origin" data-origin={origin}>
        {ORIGIN_NOTICES.vectors[origin]}
      </p>
      <div className="views-row">
        <span className="source-badge" data-testid="vector-mode">
          {neural ? 'MiniLM-L6-v2 384-D' : 'Hash projection 384-D'}
        </span>
        <span className="muted" data-testid="vector-index">
          Index: {indexLine(records.length)} · {countOf(records.length, 'record')} · {method ? METHOD_NAMES[method] : 'mixed embeddings'}
        </span>
      </div>
      <form
        className="views-row"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <input aria-label="Vector query" className="views-grow" placeholder="Search text, or [0.1, 0.2, …]" value={query} onChange={(e) => setQuery(e.target.value)} />
        <label>
          Metric:{' '}
          <select aria-label="Metric" value={metric} onChange={(e) => setMetric(e.target.value as Metric)}>
            <option value="cosine">Cosine</option>
            <option value="euclidean">Euclidean</option>
          </select>
        </label>
        <label>
          Top-K:{' '}
          <select aria-label="Top-K" value={topK} onChange={(e) => setTopK(Number(e.target.value))}>
            {TOP_K.map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" className="active">
          Search
        </button>
      </form>
      <div className="views-row views-examples">
        {VECTOR_EXAMPLES.map((example) => (
          <button
            key={example}
            type="button"
            className="ghost"
            onClick={() => {
              setQuery(example);
              void search(example);
            }}
          >
            {example}
          </button>
        ))}
      </div>
      <div className="views-row">
        <button type="button" onClick={useNeural} disabled={progress !== null || neural}>
          Use neural embeddings
        </button>
        {progress !== null && <span className="muted">Loading model… {progress}%</span>}
        <button type="button" onClick={resetDefault}>
          Reset Default
        </button>
      </div>
      {notice && (
        <p className="views-notice" role="status" data-testid="vector-notice">
          {notice}
        </p>
      )}
      {hits && (
        <ol className="views-hits" data-testid="vector-results">
          {hits.map((hit) => (
            <li key={hit.record.id} data-id={hit.record.id} data-similarity={hit.similarity} data-distance={hit.distance}>
              <div className="views-row">
                <strong>{hit.record.title}</strong>
                <span className="pill">{hit.record.category}</span>
                <span className={`views-match ${similarityBand(hit.similarity)}`}>{matchLabel(hit.similarity)}</span>
                <span className="muted">distance {hit.distance.toFixed(4)}</span>
              </div>
              <p className="muted">{hit.record.text}</p>
            </li>
          ))}
          {hits.length === 0 && <li className="muted">No records in this collection.</li>}
        </ol>
      )}
      <form
        className="views-card views-add"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <h3>Add</h3>
        <input aria-label="Title" placeholder="Title" value={addForm.title} onChange={(e) => setAddForm({ ...addForm, title: e.target.value })} required />
        <input aria-label="Category" placeholder="Category" value={addForm.category} onChange={(e) => setAddForm({ ...addForm, category: e.target.value })} />
        <textarea aria-label="Text" placeholder="Text" rows={2} value={addForm.text} onChange={(e) => setAddForm({ ...addForm, text: e.target.value })} />
        <button type="submit">Add</button>
      </form>
    </div>
  );
}
