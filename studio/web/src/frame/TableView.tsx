import { useEffect, useRef, useState, type UIEvent } from 'react';
import type { Row, RowValue } from '../types';

export const ROW_HEIGHT = 28;
const OVERSCAN = 8;

/** Display text of a cell; always rendered as a text node. */
export function cellText(v: RowValue | undefined): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

/** The window of row indexes to render for a scroll position. */
export function visibleRange(scrollTop: number, viewport: number, total: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, Math.ceil((scrollTop + viewport) / ROW_HEIGHT) + OVERSCAN);
  return [first, Math.max(first, last)];
}

export interface TableViewProps {
  columns: string[];
  /** Read by index only; never copied. */
  rows: ArrayLike<Row>;
  onRowClick?: (index: number) => void;
  onPainted?: () => void;
}

/** Renders only the rows in view of a result of any size. */
export function TableView({ columns, rows, onRowClick, onPainted }: TableViewProps) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setViewport(el.clientHeight || 600);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setViewport(el.clientHeight || 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [rows]);

  useEffect(() => {
    onPainted?.();
  }, [rows, onPainted]);

  const total = rows.length;
  const [first, last] = visibleRange(scrollTop, viewport, total);
  const items = [];
  for (let i = first; i < last; i++) {
    const row = rows[i];
    items.push(
      <div
        key={i}
        className="tv-row"
        role="row"
        data-row={i}
        style={{ position: 'absolute', top: ROW_HEIGHT * (i + 1), left: 0 }}
        onClick={onRowClick ? () => onRowClick(i) : undefined}
      >
        {columns.map((c) => (
          <div key={c} className="tv-cell" role="cell" title={cellText(row?.[c])}>
            {cellText(row?.[c])}
          </div>
        ))}
      </div>,
    );
  }
  return (
    <div
      className="table-view"
      ref={box}
      role="table"
      aria-rowcount={total}
      data-testid="table-view"
      onScroll={(e: UIEvent<HTMLDivElement>) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div style={{ height: ROW_HEIGHT * (total + 1), width: columns.length * 160, position: 'relative' }}>
        <div className="tv-head" role="row" style={{ position: 'sticky', top: 0 }}>
          {columns.map((c) => (
            <div key={c} className="tv-cell" role="columnheader">
              {c}
            </div>
          ))}
        </div>
        {items}
      </div>
    </div>
  );
}
