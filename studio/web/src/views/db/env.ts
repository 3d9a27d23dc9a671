// What the views use of the database module's frame (a subset of the props it hands each tab).
import type { ComponentType } from 'react';
import type { AiTabId } from '../../frame/AiGuru';
import type { DbTabId } from '../../frame/DatabaseStudio';
import type { QueryResult, Row, StudioTable } from '../../types';

export interface ViewsEnv {
  tables: StudioTable[];
  selectedTable: StudioTable | null;
  activeDb: string;
  result: QueryResult | null;
  sqlText: string;
  setSqlText: (sql: string) => void;
  runQuery: (sql: string) => Promise<QueryResult | null>;
  addTable: (table: StudioTable) => void;
  selectTable: (table: StudioTable) => void;
  openTab: (tab: DbTabId) => void;
  openAi: (tab?: AiTabId) => void;
  showToast: (text: string) => void;
  TableView: ComponentType<{ columns: string[]; rows: ArrayLike<Row>; onRowClick?: (index: number) => void }>;
}
