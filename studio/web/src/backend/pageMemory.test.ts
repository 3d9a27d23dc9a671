import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PageMemoryWork } from '../types';

// The module reads the last page's note when it loads: each test loads it afresh.
async function load() {
  vi.resetModules();
  return import('./pageMemory');
}

const leaveAsked = () => {
  const e = new Event('beforeunload', { cancelable: true });
  dispatchEvent(e);
  return e.defaultPrevented;
};

afterEach(async () => {
  (await import('./pageMemory')).resetPageMemoryForTests();
  sessionStorage.clear();
});

describe('work that only lives in the page', () => {
  it('asks before leaving while any database holds some, not after it is gone, and names it to the next page', async () => {
    const m = await load();
    expect(leaveAsked()).toBe(false);
    m.notePageMemory({ db: 'production.quorv', made: ['scratch'], changed: [] });
    m.notePageMemory({ db: 'other.quorv', made: [], changed: ['staff'] });
    expect(leaveAsked()).toBe(true);
    // A database whose work is gone no longer counts; the other still does.
    m.notePageMemory({ db: 'production.quorv', made: [], changed: [] });
    expect(m.pageMemoryWork.get()).toEqual([{ db: 'other.quorv', made: [], changed: ['staff'] }]);
    expect(leaveAsked()).toBe(true);

    // The next page in this tab is told, once.
    const next = await load();
    expect(next.droppedWork.get()).toEqual([{ db: 'other.quorv', made: [], changed: ['staff'] }]);
    expect((await load()).droppedWork.get()).toEqual([]);

    // (The first page's module is still loaded here: its work ends first.)
    m.notePageMemory({ db: 'other.quorv', made: [], changed: [] });
    expect(leaveAsked()).toBe(false);
  });

  it('ignores a note of the wrong shape', async () => {
    sessionStorage.setItem('quorvel_page_memory_work', JSON.stringify([{ db: 1, made: 'x' }, { db: 'a.quorv', made: ['t'], changed: [] }]));
    expect((await load()).droppedWork.get()).toEqual([{ db: 'a.quorv', made: ['t'], changed: [] }]);
    sessionStorage.setItem('quorvel_page_memory_work', '{not json');
    expect((await load()).droppedWork.get()).toEqual([]);
  });

  it('keeps nothing where SQL does not run on the module (a loopback page may load it and use the service)', async () => {
    const m = await load();
    const { setWasmEngineForTests } = await import('./engineSeam');
    const keepTable = vi.fn();
    setWasmEngineForTests({ loadWasmEngine: async () => true, isWasmEngineLoaded: () => true, runSqlOnWasm: vi.fn(), keepTable });
    expect(await m.keepInBrowser('production.quorv', { id: 't', name: 't', kind: 'table', columns: [], rowCount: 0, sizeBytes: 0, description: '' })).toBeNull();
    expect(keepTable).not.toHaveBeenCalled();
    setWasmEngineForTests(null);
  });

  it('says what is held and what was dropped in words', async () => {
    const m = await load();
    const cases: Array<[PageMemoryWork[], string, string]> = [
      [
        [{ db: 'production.quorv', made: ['scratch'], changed: [] }],
        "the table 'scratch' on production.quorv, made by SQL statements",
        '',
      ],
      [
        [
          { db: 'production.quorv', made: ['a', 'b', 'c'], changed: ['staff'] },
          { db: 'x.quorv', made: ['d'], changed: [] },
        ],
        "the tables 'a', 'b' and 'c' on production.quorv; 'd' on x.quorv, made by SQL statements, and what SQL statements changed in 'staff' on production.quorv",
        " 'staff' is back as kept.",
      ],
      [
        [{ db: 'production.quorv', made: [], changed: ['p', 'q'] }],
        "what SQL statements changed in 'p' and 'q' on production.quorv",
        " 'p' and 'q' are back as kept.",
      ],
    ];
    const kept = ' Imported tables and tables made with New table are kept in this browser.';
    for (const [work, held, back] of cases) {
      expect(m.pageMemoryText(work)).toBe(`Only in this page's memory, dropped when the page reloads or closes: ${held}.${kept}`);
      expect(m.droppedWorkText(work)).toBe(`When this page was last left (a reload or a close), it dropped what it held only in its memory: ${held}.${back}${kept}`);
    }
  });
});
