// Result rows that exercise the workbench's filter and sort: mixed kinds, nulls, an object cell,
// accents and case. Shared by the tests of the plain and the held result.
import type { Row } from '../../../types';

export const MIXED_ROWS: Row[] = [
  { id: 1, name: 'Alpha', score: 10 },
  { id: 2, name: 'beta', score: null },
  { id: 3, name: 'Gamma', score: 2.5 },
  { id: 4, name: 'delta', score: 'n/a' },
  { id: 5, name: 'Éclair', score: 10 },
  { id: 6, name: null, score: -1 },
  { id: 7, name: 'alphabet', score: { nested: 'Zeta' } },
];
export const MIXED_COLUMNS = ['id', 'name', 'score'];
