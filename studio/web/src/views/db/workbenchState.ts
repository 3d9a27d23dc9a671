// The workbench's editor text, its last result and the view of that result (filter, sort, page,
// inspected row) live outside React so they survive a switch of tab and of module: the frame of
// the database module is rebuilt when the user comes back from the AI module. The view starts
// afresh for every new result.
import type { QueryResult } from '../../types';
import { DEFAULT_PAGE_SIZE, runSequence, type SortDirection } from './logic/workbench';
import { createStore } from './store';

export interface WorkbenchSession {
  sqlText: string;
  /** The result shown (a held one stays held while it is shown). */
  result: QueryResult | null;
  /** True while a statement runs. */
  running: boolean;
  /** How many statements have finished (marks each new result). */
  runCount: number;
}

const EMPTY_SESSION: WorkbenchSession = { sqlText: '', result: null, running: false, runCount: 0 };

export const workbenchSession = createStore<WorkbenchSession>(EMPTY_SESSION);

export function updateSession(change: Partial<WorkbenchSession>): void {
  workbenchSession.set({ ...workbenchSession.get(), ...change });
}

/** The page's runs of the workbench, numbered across remounts of the frame. */
export const workbenchRuns = runSequence();

export function resetWorkbenchSessionForTests(): void {
  workbenchSession.set(EMPTY_SESSION);
}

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
