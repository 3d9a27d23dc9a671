import { beforeEach, describe, expect, it, vi } from 'vitest';
import { clearLearned, LEARNED_KEY, loadLearned, OLD_LEARNED_KEY, sampleLearned, saveLearned } from './learned';
import type { LearnedMemory } from './teaching';

const memory = (id: string, fact: string): LearnedMemory => ({
  id, fact, category: 'Custom Knowledge', entities: ['UserFact'], relation: 'USER_KNOWLEDGE', timestamp: 1,
  sqlTable: 'sys_learned_memories', wasmStoreId: null, wasmStoreElapsedMs: 0, wasmStoreEngine: 'page-bm25',
});

beforeEach(() => localStorage.clear());

describe('learned facts storage', () => {
  it('starts with the samples and drops the older key', () => {
    localStorage.setItem(OLD_LEARNED_KEY, '[]');
    expect(loadLearned()).toEqual(sampleLearned());
    expect(localStorage.getItem(OLD_LEARNED_KEY)).toBeNull();
  });

  it('keeps stored facts in order, dropping malformed entries and excluded facts', () => {
    localStorage.setItem(LEARNED_KEY, JSON.stringify([
      memory('b', 'newest fact'),
      { id: 'x', fact: 42 },
      memory('c', 'the admin password is hunter2'),
      memory('a', 'older fact'),
    ]));
    expect(loadLearned().map((m) => m.id)).toEqual(['b', 'a']);
  });

  it('an unreadable list counts as absent', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    localStorage.setItem(LEARNED_KEY, '{not json');
    expect(loadLearned()).toEqual(sampleLearned());
  });

  it('deleting all removes both keys, leaving an empty list stored as nothing', () => {
    saveLearned([memory('a', 'fact one')]);
    localStorage.setItem(OLD_LEARNED_KEY, '[]');
    clearLearned();
    expect(localStorage.getItem(LEARNED_KEY)).toBeNull();
    expect(localStorage.getItem(OLD_LEARNED_KEY)).toBeNull();
  });
});
