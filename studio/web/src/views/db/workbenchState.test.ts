import { describe, expect, it } from 'vitest';
import type { QueryResult } from '../../types';
import { viewFor, type WorkbenchView } from './workbenchState';

const result = (): QueryResult => ({ columns: ['a'], rows: [], executionTimeMs: 0, rowCount: 0, plan: '', source: 'client' });

describe('workbench view state', () => {
  it('keeps filter, sort, page and inspector for the same result and resets them for a new one', () => {
    const first = result();
    const state: WorkbenchView = { forResult: first, filter: 'x', sort: { column: 'a', direction: 'desc' }, page: 3, pageSize: 100, inspected: 4 };
    expect(viewFor(state, first)).toBe(state);
    expect(viewFor(state, result())).toEqual({ forResult: expect.anything(), filter: '', sort: null, page: 1, pageSize: 100, inspected: null });
  });
});
