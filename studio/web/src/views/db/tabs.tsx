// The database module's five tabs and the side panel's additions, mounted by the frame.
import type { ComponentType } from 'react';
import type { DbTabId, DbTabProps } from '../../frame/DatabaseStudio';
import { DataInventory } from './DataInventory';
import { GraphVisualizer } from './GraphVisualizer';
import { SidePanelExtra as SidePanelExtraView } from './SidePanelExtra';
import { StorageDiagnostics } from './StorageDiagnostics';
import { VectorExplorer } from './VectorExplorer';
import { Workbench } from './Workbench';
import './views.css';

export const dbTabs: Partial<Record<DbTabId, ComponentType<DbTabProps>>> = {
  sql: (props) => <Workbench env={props} />,
  graph: (props) => <GraphVisualizer env={props} />,
  vector: (props) => <VectorExplorer env={props} />,
  inventory: (props) => <DataInventory env={props} />,
  storage: (props) => <StorageDiagnostics env={props} />,
};

export const SidePanelExtra: ComponentType<DbTabProps> = (props) => <SidePanelExtraView env={props} />;
