// The browser-kept vector collection that the sample load resets.
import { sampleVectorRecords, type VectorRecord } from './samples';

export const VECTORS_KEY = 'quorvel_custom_vectors_v2';
export const VECTORS_EVENT = 'quorvel_vectors_updated';

/** Stores the collection and tells the page's screens. */
export function publishVectors(records: VectorRecord[]): void {
  try {
    localStorage.setItem(VECTORS_KEY, JSON.stringify(records));
  } catch (e) {
    console.warn(`[QuorvelStudio] could not store "${VECTORS_KEY}"`, e);
  }
  window.dispatchEvent(new CustomEvent(VECTORS_EVENT, { detail: records }));
}

export function publishSampleVectors(): number {
  const records = sampleVectorRecords();
  publishVectors(records);
  return records.length;
}
