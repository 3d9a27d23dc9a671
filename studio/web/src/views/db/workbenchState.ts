// The workbench's view of a result (filter, sort, page, inspected row) lives outside React so it
// survives tab switches; it starts afresh for every new result.
import type { QueryResult } from '../../types';
import { DEFAULT_PAGE_SIZE, type SortDirection } from './logic/workbench';
import { createStore } from './store';

export interface WorkbenchView {
  forResult: QueryResult | null;
  filter: string;
  sort: { column: string; direction: SortDirection } | null;
  page: number;
  pageSize: number;
  inspected: number | null;
}

export const workbenchView = createStore<WorkbenchView>({
  forResult: null,
  filter: '',
  sort: null,
  page: 1,
  pageSize: DEFAULT_PAGE_SIZE,
  inspected: null,
});

export function updateView(change: Partial<WorkbenchView>): void {
  workbenchView.set({ ...workbenchView.get(), ...change });
}

/** The view state for `result`: kept when it is the same result, else reset (page size stays). */
export function viewFor(state: WorkbenchView, result: QueryResult | null): WorkbenchView {
  if (state.forResult === result) return state;
  return { forResult: result, filter: '', sort: null, page: 1, pageSize: state.pageSize, inspected: null };
}
