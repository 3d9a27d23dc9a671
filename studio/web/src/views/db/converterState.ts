// The converter dialog is opened from the side panel, the inventory cards and the workbench; one
// store says whether it is open, in which mode and for which source.
import { createStore } from './store';

export type ConverterMode = 'vectors' | 'graph';

export interface ConverterRequest {
  mode: ConverterMode;
  /** A listed table's name, or null for the current query result. */
  source: string | null;
}

export const converterRequest = createStore<ConverterRequest | null>(null);

export function openConverter(mode: ConverterMode, source: string | null = null): void {
  converterRequest.set({ mode, source });
}

export function closeConverter(): void {
  converterRequest.set(null);
}
