// The converter dialog is opened from the side panel, the inventory cards and the workbench; one
// store says whether it is open, in which mode and for which source.
import type { StudioTable } from '../../types';
import { createStore } from './store';

export type ConverterMode = 'vectors' | 'graph';

export interface ConverterRequest {
  mode: ConverterMode;
  /** A listed table's key (converterKeyOf), or null for the current query result. */
  source: string | null;
}

export const converterRequest = createStore<ConverterRequest | null>(null);

export function openConverter(mode: ConverterMode, source: string | null = null): void {
  converterRequest.set({ mode, source });
}

export function closeConverter(): void {
  converterRequest.set(null);
}

/** The converter's key of a listed table: its name, or its id for an engine table, which may share a name with a page table. */
export function converterKeyOf(table: Pick<StudioTable, 'id' | 'name' | 'inEngine'>): string {
  return table.inEngine ? table.id : table.name;
}
