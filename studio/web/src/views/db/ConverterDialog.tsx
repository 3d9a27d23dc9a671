import { useEffect, useMemo, useRef, useState } from 'react';
import { embedTexts, embedText, embeddingStatus, isModelReady, loadEmbedder } from '../../memory/embedder';
import type { StudioTable } from '../../types';
import { rowSourceOf } from '../../data/tableRows';
import { closeConverter, converterKeyOf, converterRequest, type ConverterMode } from './converterState';
import { engineRowCount, engineTableRows } from '../../backend/engineData';
import type { ViewsEnv } from './env';
import { publishVectors } from '../../data/vectors';
import { broadcastGraph, storeGraph } from './logic/collections';
import {
  NO_ROWS_TEXT,
  QUERY_RESULT_SOURCE,
  VECTOR_ROW_CAP,
  arrayRows,
  buildGraph,
  capNotice,
  converterDefaults,
  graphPreview,
  graphStudioTable,
  vectorEmbedTexts,
  vectorPreview,
  vectorRecords,
  vectorStudioTable,
  type ConverterFields,
  type RowSource,
} from './logic/converter';
import { useStore } from './store';
import { countOf } from '../../data/numbers';

const RESULT_KEY = '\u0000result';

interface Source {
  key: string;
  label: string;
  name: string;
  columns: string[];
  /** The rows at hand; null for an engine table, whose rows the engine gives when it is chosen. */
  rows: RowSource | null;
}

/**
 * An engine table's rows as read (one past the vectors' cap, so a larger table shows) with its
 * row count (null when the count failed), or why they could not be read.
 */
type EngineRead = { rows: RowSource; total: number | null } | { error: string };

export function ConverterDialog({ env }: { env: ViewsEnv }) {
  const request = useStore(converterRequest);
  if (!request) return null;
  return <ConverterForm env={env} initialMode={request.mode} initialSource={request.source} />;
}

function ConverterForm({ env, initialMode, initialSource }: { env: ViewsEnv; initialMode: ConverterMode; initialSource: string | null }) {
  const result = env.result;
  const sources = useMemo<Source[]>(() => {
    const list: Source[] = env.tables
      .filter((t: StudioTable) => t.kind === 'table')
      .map((t) => ({
        key: converterKeyOf(t),
        label: t.inEngine ? `${t.name} (engine)` : t.name,
        name: t.name,
        columns: t.columns.map((c) => c.name),
        rows: t.inEngine ? null : rowSourceOf(t.name),
      }));
    if (result) {
      list.unshift({
        key: RESULT_KEY,
        label: `Current SQL result (${countOf(result.rowCount, 'row')})`,
        name: QUERY_RESULT_SOURCE,
        columns: result.columns,
        rows: arrayRows(result.rows),
      });
    }
    return list;
  }, [env, result]);

  const [mode, setMode] = useState<ConverterMode>(initialMode);
  const [sourceKey, setSourceKey] = useState<string>(() => {
    if (initialSource !== null && sources.some((s) => s.key === initialSource)) return initialSource;
    return sources[0]?.key ?? '';
  });
  const source = sources.find((s) => s.key === sourceKey) ?? null;
  const [fields, setFields] = useState<ConverterFields | null>(null);
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState<string[] | null>(null);

  useEffect(() => {
    setFields(source ? converterDefaults(source.name, source.columns) : null);
  }, [source?.key, source?.name]); // eslint-disable-line react-hooks/exhaustive-deps

  // An engine table's rows come from the engine, read once per choice; the most either
  // conversion takes is the vectors' cap (one more is read to learn that the table is larger).
  const [engineReads, setEngineReads] = useState<ReadonlyMap<string, EngineRead>>(new Map());
  const asked = useRef(new Set<string>());
  const engineRead = source && source.rows === null ? engineReads.get(source.key) : undefined;
  useEffect(() => {
    if (!source || source.rows !== null || asked.current.has(source.key)) return;
    const { key, name } = source;
    asked.current.add(key);
    const db = env.activeDb;
    const readAll = async (): Promise<EngineRead> => {
      const read = await engineTableRows(name, db, VECTOR_ROW_CAP + 1);
      const total = read.length > VECTOR_ROW_CAP ? await engineRowCount(name, db).catch(() => null) : read.length;
      return { rows: arrayRows(read), total };
    };
    readAll().then(
      (read) => setEngineReads((prev) => new Map(prev).set(key, read)),
      (error: unknown) => setEngineReads((prev) => new Map(prev).set(key, { error: error instanceof Error ? error.message : String(error) })),
    );
  }, [source, env.activeDb]);
  const rows: RowSource | null = source?.rows ?? (engineRead && !('error' in engineRead) ? engineRead.rows : null);
  const total = source?.rows ? source.rows.length : engineRead && !('error' in engineRead) ? engineRead.total : null;
  const capped = rows ? capNotice(mode, total) : null;
  const reading = !!source && source.rows === null && engineRead === undefined;
  const readError = engineRead && 'error' in engineRead ? engineRead.error : null;
  const hasRows = !!rows && rows.length > 0;

  useEffect(() => {
    let live = true;
    setPreview(null);
    if (mode !== 'vectors' || !rows || !fields || !hasRows) return;
    const [first] = vectorEmbedTexts({ length: 1, at: (i) => rows.at(i) }, fields);
    embedText(first).then(
      (vector) => live && setPreview(vectorPreview(vector)),
      (error) => console.warn('[QuorvelViews] preview embedding failed', error),
    );
    return () => {
      live = false;
    };
  }, [mode, rows, fields, hasRows]);

  const graphInfo = useMemo(
    () => (mode === 'graph' && rows && fields && hasRows ? graphPreview(rows, fields) : null),
    [mode, rows, fields, hasRows],
  );

  const set = <K extends keyof ConverterFields>(key: K, value: ConverterFields[K]) => setFields((f) => (f ? { ...f, [key]: value } : f));

  const convert = async () => {
    if (!source || !rows || !fields || !hasRows) return;
    setBusy(true);
    try {
      if (mode === 'vectors') {
        const status = embeddingStatus();
        if (status !== 'ready' && status !== 'fallback-tfidf') await loadEmbedder();
        const vectors = await embedTexts(vectorEmbedTexts(rows, fields));
        const method = isModelReady() ? 'minilm-6-v2' : 'tfidf-fallback';
        const records = vectorRecords(rows, fields, vectors, method);
        publishVectors(records);
        env.addTable(vectorStudioTable(fields.vectorCollection, records.length, method));
        env.showToast(`Embedded ${countOf(records.length, 'row')} into '${fields.vectorCollection}'.${capped ? ` ${capped}` : ''}`);
      } else {
        const graph = buildGraph(rows, fields);
        storeGraph(graph);
        broadcastGraph(graph);
        env.addTable(graphStudioTable(fields.graphCollection, graph, source.label));
        env.showToast(`Built graph '${fields.graphCollection}' with ${countOf(graph.nodes.length, 'node')} and ${countOf(graph.edges.length, 'edge')}.${capped ? ` ${capped}` : ''}`);
      }
      closeConverter();
    } catch (error) {
      console.warn('[QuorvelViews] conversion failed', error);
      env.showToast(`Conversion failed: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const columnSelect = (label: string, key: 'idColumn' | 'titleColumn' | 'categoryColumn' | 'sourceColumn' | 'targetColumn' | 'weightColumn', allowNone = false) => (
    <label className="views-field">
      <span>{label}</span>
      <select aria-label={label} value={fields?.[key] ?? ''} onChange={(e) => set(key, e.target.value)}>
        {allowNone && <option value="">(none)</option>}
        {fields && !source?.columns.includes(fields[key]) && fields[key] !== '' && <option value={fields[key]}>{fields[key]}</option>}
        {source?.columns.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
    </label>
  );
  const textField = (label: string, key: 'vectorCollection' | 'graphCollection' | 'relation' | 'sourceCategory' | 'targetCategory') => (
    <label className="views-field">
      <span>{label}</span>
      <input aria-label={label} value={fields?.[key] ?? ''} onChange={(e) => set(key, e.target.value)} />
    </label>
  );

  return (
    <div className="modal-backdrop" role="presentation" onClick={(e) => e.target === e.currentTarget && closeConverter()}>
      <div className="modal views-converter" role="dialog" aria-modal="true" aria-label="Converter">
        <div className="modal-head">
          <h2>{mode === 'vectors' ? 'Convert to Vectors (384-D)' : 'Convert to Knowledge Graph'}</h2>
          <button type="button" className="ghost" aria-label="Close" onClick={closeConverter}>
            ×
          </button>
        </div>
        <div className="views-row">
          <button type="button" className={mode === 'vectors' ? 'active' : ''} onClick={() => setMode('vectors')}>
            Convert to Vectors (384-D)
          </button>
          <button type="button" className={mode === 'graph' ? 'active' : ''} onClick={() => setMode('graph')}>
            Convert to Knowledge Graph
          </button>
        </div>
        <label className="views-field">
          <span>Source</span>
          <select aria-label="Source" value={sourceKey} onChange={(e) => setSourceKey(e.target.value)}>
            {sources.map((s) => (
              <option key={s.key} value={s.key}>
                {s.label}
              </option>
            ))}
          </select>
        </label>
        {reading ? (
          <p className="muted" data-testid="converter-reading">
            Reading the rows of '{source.name}' from the engine…
          </p>
        ) : readError !== null ? (
          <p className="views-notice" data-testid="converter-read-failed">
            Could not read '{source?.name}' from the engine: {readError}
          </p>
        ) : !source || !hasRows ? (
          <p className="views-notice" data-testid="converter-no-rows">
            {NO_ROWS_TEXT}
          </p>
        ) : mode === 'vectors' ? (
          <div className="views-grid">
            {textField('Collection name', 'vectorCollection')}
            {columnSelect('ID column', 'idColumn')}
            {columnSelect('Title column', 'titleColumn', true)}
            {columnSelect('Category column', 'categoryColumn', true)}
            <fieldset className="views-field views-semantic">
              <legend>Semantic columns</legend>
              {source.columns.map((c) => (
                <label key={c}>
                  <input
                    type="checkbox"
                    checked={!!fields?.semanticColumns.includes(c)}
                    onChange={(e) =>
                      set('semanticColumns', e.target.checked ? [...(fields?.semanticColumns ?? []), c] : (fields?.semanticColumns ?? []).filter((x) => x !== c))
                    }
                  />
                  {c}
                </label>
              ))}
            </fieldset>
            <p className="views-preview" data-testid="converter-vector-preview">
              Row 1 preview: {preview ? `[${preview.join(', ')}, …]` : 'embedding…'}
            </p>
          </div>
        ) : (
          <div className="views-grid">
            {textField('Collection name', 'graphCollection')}
            {columnSelect('Source node column', 'sourceColumn')}
            {columnSelect('Target node column', 'targetColumn')}
            {columnSelect('Weight column', 'weightColumn', true)}
            {textField('Relationship', 'relation')}
            {textField('Source category', 'sourceCategory')}
            {textField('Target category', 'targetCategory')}
            {graphInfo && (
              <div className="views-preview" data-testid="converter-graph-preview">
                <ul>
                  {graphInfo.edges.map((e, i) => (
                    <li key={i}>
                      {e.source} —{e.label} ({e.weight})→ {e.target}
                    </li>
                  ))}
                </ul>
                <p>
                  About {countOf(graphInfo.nodeCount, 'node')} and {countOf(graphInfo.edgeCount, 'edge')} will result.
                </p>
              </div>
            )}
          </div>
        )}
        {capped && hasRows && (
          <p className="views-notice" data-testid="converter-cap">
            {capped}
          </p>
        )}
        <div className="views-row views-actions">
          <button type="button" onClick={closeConverter}>
            Cancel
          </button>
          <button type="button" className="active" disabled={busy || !hasRows} onClick={convert}>
            {busy ? 'Converting…' : 'Convert'}
          </button>
        </div>
      </div>
    </div>
  );
}
