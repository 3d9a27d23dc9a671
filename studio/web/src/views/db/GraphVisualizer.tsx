import { useEffect, useMemo, useRef, useState } from 'react';
import { SAMPLE_GRAPH_EDGES, SAMPLE_GRAPH_NODES } from '../../data/samples';
import type { ViewsEnv } from './env';
import { useWindowEvent } from './store';
import { GRAPH_EVENT, ORIGIN_NOTICES, dropStoredGraph, graphFromEvent, graphOrigin, loadStoredGraph, type GraphCollection } from './logic/collections';
import { communityTint, louvainCommunities, pageRank, rankRadii, traverseGraph, type CommunityResult, type GraphNode, type TraversalResult } from './logic/graphAlgorithms';
import { countOf } from '../../data/numbers';

export const MIN_WEIGHTS = [0.75, 0.8, 0.85, 0.9, 0.95, 0.99];
const ZOOMS = [0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4];
const SAMPLE_START = 'asml_lithography';
const BASE_RADIUS = 14;
const WIDTH = 1060;
const HEIGHT = 580;
const CATEGORY_TINTS = ['#38bdf8', '#a78bfa', '#34d399', '#fbbf24', '#f472b6', '#fb923c', '#60a5fa', '#94a3b8'];

function sampleGraph(): GraphCollection {
  return { nodes: SAMPLE_GRAPH_NODES.map((n) => ({ ...n, properties: { ...n.properties } })), edges: SAMPLE_GRAPH_EDGES.map((e) => ({ ...e })) };
}

function initialGraph(env: ViewsEnv): GraphCollection {
  const stored = loadStoredGraph();
  if (stored) return stored;
  return env.tables.some((t) => t.kind === 'graph') ? sampleGraph() : { nodes: [], edges: [] };
}

function defaultStart(nodes: readonly GraphNode[]): string {
  return nodes.some((n) => n.id === SAMPLE_START) ? SAMPLE_START : (nodes[0]?.id ?? '');
}

interface Drawn {
  id: string;
  label: string;
  x: number;
  y: number;
  radius: number;
  tint: string;
  reached: boolean;
}

export function GraphVisualizer({ env }: { env: ViewsEnv }) {
  const [graph, setGraph] = useState<GraphCollection>(() => initialGraph(env));
  const [positions, setPositions] = useState(() => new Map(graph.nodes.map((n) => [n.id, { x: n.x, y: n.y }])));
  const [start, setStart] = useState(() => defaultStart(graph.nodes));
  const [maxHops, setMaxHops] = useState(2);
  const [minWeight, setMinWeight] = useState(0.85);
  const [zoom, setZoom] = useState(1);
  const [traversal, setTraversal] = useState<(TraversalResult & { ms: number }) | null>(null);
  const [ranks, setRanks] = useState<number[] | null>(null);
  const [communities, setCommunities] = useState<CommunityResult | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const drag = useRef<{ id: string; dx: number; dy: number } | null>(null);

  const show = (next: GraphCollection) => {
    setGraph(next);
    setPositions(new Map(next.nodes.map((n) => [n.id, { x: n.x, y: n.y }])));
    setStart(defaultStart(next.nodes));
    setTraversal(null);
    setRanks(null);
    setCommunities(null);
    setSelected(null);
  };

  useWindowEvent(GRAPH_EVENT, (event) => {
    const next = graphFromEvent(event);
    if (next) show(next);
  });

  const categoryTint = useMemo(() => {
    const byCategory = new Map<string, string>();
    for (const n of graph.nodes) if (!byCategory.has(n.category)) byCategory.set(n.category, CATEGORY_TINTS[byCategory.size % CATEGORY_TINTS.length]);
    return byCategory;
  }, [graph]);

  const drawn: Drawn[] = useMemo(() => {
    const radii = ranks ? rankRadii(ranks) : null;
    const reached = new Set(traversal?.nodeIds ?? []);
    return graph.nodes.map((n, i) => ({
      id: n.id,
      label: n.label,
      x: positions.get(n.id)?.x ?? n.x,
      y: positions.get(n.id)?.y ?? n.y,
      radius: radii ? radii[i] : BASE_RADIUS,
      tint: communities ? communityTint(communities.communities[i]) : (categoryTint.get(n.category) ?? CATEGORY_TINTS[0]),
      reached: reached.has(n.id),
    }));
  }, [graph, positions, ranks, communities, traversal, categoryTint]);

  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    if (!ctx) return;
    const styles = getComputedStyle(canvas.current!);
    const text = styles.getPropertyValue('--text').trim() || '#e2e8f0';
    const muted = styles.getPropertyValue('--muted').trim() || '#94a3b8';
    const accent = styles.getPropertyValue('--warn').trim() || '#fbbf24';
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, WIDTH, HEIGHT);
    ctx.setTransform(zoom, 0, 0, zoom, 0, 0);
    const at = new Map(drawn.map((d) => [d.id, d]));
    const reachedEdges = new Set(traversal?.edgeIds ?? []);
    for (const e of graph.edges) {
      const a = at.get(e.source);
      const b = at.get(e.target);
      if (!a || !b) continue;
      const hit = reachedEdges.has(e.id);
      ctx.strokeStyle = hit ? accent : muted;
      ctx.globalAlpha = hit ? 1 : 0.45;
      ctx.lineWidth = hit ? 3 : 1 + e.weight;
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
      const angle = Math.atan2(b.y - a.y, b.x - a.x);
      const tipX = b.x - Math.cos(angle) * b.radius;
      const tipY = b.y - Math.sin(angle) * b.radius;
      ctx.beginPath();
      ctx.moveTo(tipX, tipY);
      ctx.lineTo(tipX - 8 * Math.cos(angle - 0.4), tipY - 8 * Math.sin(angle - 0.4));
      ctx.lineTo(tipX - 8 * Math.cos(angle + 0.4), tipY - 8 * Math.sin(angle + 0.4));
      ctx.closePath();
      ctx.fillStyle = hit ? accent : muted;
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    for (const d of drawn) {
      ctx.beginPath();
      ctx.arc(d.x, d.y, d.radius, 0, 2 * Math.PI);
      ctx.fillStyle = d.tint;
      ctx.fill();
      ctx.lineWidth = d.reached || d.id === selected ? 3 : 1;
      ctx.strokeStyle = d.reached ? accent : d.id === selected ? text : muted;
      ctx.stroke();
      ctx.fillStyle = text;
      ctx.font = '12px sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText(d.label, d.x, d.y + d.radius + 14);
    }
  }, [drawn, graph, traversal, zoom, selected]);

  const pointer = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    return { x: ((e.clientX - box.left) * (WIDTH / box.width)) / zoom, y: ((e.clientY - box.top) * (HEIGHT / box.height)) / zoom };
  };
  const nodeAt = (x: number, y: number) => {
    for (let i = drawn.length - 1; i >= 0; i -= 1) {
      const d = drawn[i];
      if ((d.x - x) ** 2 + (d.y - y) ** 2 <= d.radius ** 2) return d;
    }
    return null;
  };

  const runTraversal = () => {
    const t0 = performance.now();
    const result = traverseGraph(graph.nodes, graph.edges, start, maxHops, minWeight);
    setTraversal({ ...result, ms: Math.round((performance.now() - t0) * 1000) / 1000 });
  };

  const inspected = selected ? graph.nodes.find((n) => n.id === selected) : undefined;
  const incident = inspected ? graph.edges.filter((e) => e.source === inspected.id || e.target === inspected.id) : [];
  const outDegree = incident.filter((e) => e.source === inspected?.id).length;
  const inDegree = incident.filter((e) => e.target === inspected?.id).length;
  const strength = incident.reduce((s, e) => s + e.weight, 0);
  const origin = graphOrigin(graph);
  const labelOf = (id: string) => graph.nodes.find((n) => n.id === id)?.label ?? id;

  return (
    <div className="views-pane graph-visualizer">
      <p className="views-origin" role="note" data-testid="graph-origin" data-origin={origin}>
        {ORIGIN_NOTICES.graph[origin]}
      </p>
      <div className="views-row views-controls">
        <label>
          Start Node:{' '}
          <select aria-label="Start Node" value={start} onChange={(e) => setStart(e.target.value)}>
            {graph.nodes.map((n) => (
              <option key={n.id} value={n.id}>
                {n.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Max Hops:{' '}
          <select aria-label="Max Hops" value={maxHops} onChange={(e) => setMaxHops(Number(e.target.value))}>
            {[1, 2, 3].map((h) => (
              <option key={h} value={h}>
                {h}
              </option>
            ))}
          </select>
        </label>
        <label>
          Min Weight:{' '}
          <select aria-label="Min Weight" value={minWeight} onChange={(e) => setMinWeight(Number(e.target.value))}>
            {MIN_WEIGHTS.map((w) => (
              <option key={w} value={w}>
                {w.toFixed(2)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="active" onClick={runTraversal}>
          Traversal
        </button>
        <button type="button" onClick={() => setRanks(pageRank(graph.nodes, graph.edges))}>
          PageRank
        </button>
        <button type="button" onClick={() => setRanks(null)} disabled={!ranks}>
          Clear ranks
        </button>
        <button type="button" onClick={() => setCommunities(louvainCommunities(graph.nodes, graph.edges))}>
          Communities
        </button>
        <button type="button" onClick={() => setCommunities(null)} disabled={!communities}>
          Clear communities
        </button>
      </div>
      <div className="views-row views-controls">
        <button type="button" aria-label="Zoom out" onClick={() => setZoom((z) => ZOOMS[Math.max(0, ZOOMS.indexOf(z) - 1)])} disabled={zoom <= ZOOMS[0]}>
          −
        </button>
        <span data-testid="graph-zoom">{Math.round(zoom * 100)}%</span>
        <button type="button" aria-label="Zoom in" onClick={() => setZoom((z) => ZOOMS[Math.min(ZOOMS.length - 1, ZOOMS.indexOf(z) + 1)])} disabled={zoom >= ZOOMS[ZOOMS.length - 1]}>
          +
        </button>
        <button type="button" onClick={() => setPositions(new Map(graph.nodes.map((n) => [n.id, { x: n.x, y: n.y }])))}>
          Reset Node Positions
        </button>
        <button
          type="button"
          onClick={() => {
            dropStoredGraph();
            show(sampleGraph());
          }}
        >
          Reset Demo
        </button>
        <span className="muted" data-testid="graph-status">
          {countOf(graph.nodes.length, 'node')} · {countOf(graph.edges.length, 'edge')}
          {traversal && ` · traversal reached ${countOf(traversal.nodeIds.length, 'node')} over ${countOf(traversal.edgeIds.length, 'edge')} in ${traversal.ms} ms`}
          {communities && ` · ${new Set(communities.communities).size} communities, Q = ${communities.modularity.toFixed(4)}, ${communities.passes} passes`}
        </span>
      </div>
      <div className="views-graph-body">
        <canvas
          ref={canvas}
          width={WIDTH}
          height={HEIGHT}
          className="views-canvas"
          data-testid="graph-canvas"
          data-zoom={zoom}
          onPointerDown={(e) => {
            const p = pointer(e);
            const hit = nodeAt(p.x, p.y);
            if (!hit) return;
            setSelected(hit.id);
            drag.current = { id: hit.id, dx: p.x - hit.x, dy: p.y - hit.y };
            e.currentTarget.setPointerCapture?.(e.pointerId);
          }}
          onPointerMove={(e) => {
            const held = drag.current;
            if (!held) return;
            const p = pointer(e);
            setPositions((prev) => new Map(prev).set(held.id, { x: Math.round(p.x - held.dx), y: Math.round(p.y - held.dy) }));
          }}
          onPointerUp={() => {
            drag.current = null;
          }}
        />
        <aside className="views-card views-inspector" data-testid="graph-inspector">
          {inspected ? (
            <>
              <h3>{inspected.label}</h3>
              <p className="muted">
                {inspected.category} · {inspected.country}
              </p>
              <dl>
                <dt>In-degree</dt>
                <dd data-testid="inspector-in">{inDegree}</dd>
                <dt>Out-degree</dt>
                <dd data-testid="inspector-out">{outDegree}</dd>
                <dt>Strength</dt>
                <dd data-testid="inspector-strength">{strength.toFixed(2)}</dd>
              </dl>
              <h4>Properties</h4>
              <dl>
                {Object.entries(inspected.properties).map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{typeof v === 'string' ? v : JSON.stringify(v)}</dd>
                  </div>
                ))}
              </dl>
              <h4>Edges</h4>
              <ul>
                {incident.map((e) => (
                  <li key={e.id}>
                    {labelOf(e.source)} —{e.label} ({e.weight.toFixed(2)})→ {labelOf(e.target)}
                  </li>
                ))}
              </ul>
            </>
          ) : (
            <p className="muted">Click a node to inspect it.</p>
          )}
        </aside>
      </div>
      <ul className="views-drawn" data-testid="graph-drawn" aria-hidden="true" hidden>
        {drawn.map((d) => (
          <li key={d.id} data-id={d.id} data-x={d.x} data-y={d.y} data-radius={d.radius} data-tint={d.tint} data-reached={d.reached ? 'true' : 'false'} />
        ))}
        {traversal?.edgeIds.map((id) => <li key={`e:${id}`} data-edge={id} data-reached="true" />)}
      </ul>
    </div>
  );
}
