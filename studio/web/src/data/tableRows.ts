// Rows of a table for readers that need them: page tables from the map, the two generated
// samples lazily, otherwise none.
import type { Row } from '../types';
import { economicRows, universityRows, type RowSource } from './samples';
import { tableMap } from './storage';

const EMPTY: RowSource = { length: 0, at: () => Object.create(null) as Row };

export function rowSourceOf(name: string): RowSource {
  const key = name.toLowerCase();
  const t = tableMap.get(key);
  if (t && t.rows.length > 0) return { length: t.rows.length, at: (i) => t.rows[i] };
  if (key === 'world_economic_indicators' || key === 'economic_indicators') return economicRows;
  if (key === 'university_research') return universityRows;
  return EMPTY;
}

/** The rows as an array (generated samples are materialised on each call). */
export function rowsOfTable(name: string): Row[] {
  const t = tableMap.get(name.toLowerCase());
  if (t && t.rows.length > 0) return t.rows;
  const src = rowSourceOf(name);
  const out: Row[] = new Array(src.length);
  for (let i = 0; i < src.length; i++) out[i] = src.at(i);
  return out;
}
