import type { AiTabId } from './AiGuru';
import type { QueryResult, StudioTable } from '../types';

export type DbTabId = 'sql' | 'graph' | 'vector' | 'inventory' | 'storage';

export const DB_TABS: ReadonlyArray<{ id: DbTabId; title: string }> = [
  { id: 'sql', title: 'SQL Workbench' },
  { id: 'graph', title: 'Graph Visualizer' },
  { id: 'vector', title: 'Vector Explorer' },
  { id: 'inventory', title: 'Data Inventory' },
  { id: 'storage', title: 'Storage Diagnostics' },
];

export interface DbTabProps {
  tables: StudioTable[];
  selectedTable: StudioTable | null;
  activeDb: string;
  openTab: (tab: DbTabId) => void;
  openAi: (tab?: AiTabId) => void;
  showToast: (text: string) => void;
}

export interface TableViewFrameProps {
  result: QueryResult;
}

export function DatabaseStudio({ onOpenAi }: { onOpenAi: (tab?: AiTabId) => void }) {
  void onOpenAi;
  return (
    <section className="db-studio">
      <nav className="db-tabs" role="tablist">
        {DB_TABS.map((t) => (
          <button key={t.id} type="button" role="tab">
            {t.title}
          </button>
        ))}
      </nav>
    </section>
  );
}
