// Mount points for the screens other folders provide. The frame picks them up when the
// file exists and shows the tab title otherwise, so the frame builds on its own.
//
//   src/ai/tabs.tsx        export const aiTabs: Partial<Record<AiTabId, ComponentType<AiTabProps>>>
//   src/views/db/tabs.tsx  export const dbTabs: Partial<Record<DbTabId, ComponentType<DbTabProps>>>
//                          export const TableViewFrame?: ComponentType<TableViewFrameProps>
import type { ComponentType } from 'react';
import type { AiTabId, AiTabProps } from './AiGuru';
import type { DbTabId, DbTabProps, TableViewFrameProps } from './DatabaseStudio';

interface AiMountModule {
  aiTabs?: Partial<Record<AiTabId, ComponentType<AiTabProps>>>;
}
interface DbMountModule {
  dbTabs?: Partial<Record<DbTabId, ComponentType<DbTabProps>>>;
  TableViewFrame?: ComponentType<TableViewFrameProps>;
}

const aiFound = import.meta.glob<AiMountModule>('../ai/tabs.tsx', { eager: true });
const dbFound = import.meta.glob<DbMountModule>('../views/db/tabs.tsx', { eager: true });

export const aiMounts: AiMountModule = Object.values(aiFound)[0] ?? {};
export const dbMounts: DbMountModule = Object.values(dbFound)[0] ?? {};
