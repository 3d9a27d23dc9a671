import { afterEach, describe, expect, it, vi } from 'vitest';
import { closeQuestion, importRefusal, importShare, REDRAW_MS, resetImportLeaseForTests, runImport, runningImport } from './importLease';
import { invokeDesktop } from './desktop';
import { resetDesktopDatabaseForTests } from './desktopDb';
// The window's question before it closes is asked there.
import './openTransaction';

afterEach(() => {
  resetImportLeaseForTests();
  resetDesktopDatabaseForTests();
  vi.unstubAllGlobals();
});

const leaveAsked = () => {
  const e = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented;
};

describe('the import lease', () => {
  it.each([
    [0, 0, 0],
    [0, 1000, 0],
    [131072, 183185, 71],
    [999, 1000, 99],
    [1000, 1000, 100],
    [1200, 1000, 100],
    [5, -1, 0],
  ])('%i of %i read is %i%%', (read, total, share) => {
    expect(importShare({ read, total })).toBe(share);
  });

  it('holds the database for its import alone until it ends, however it ends', async () => {
    let inside: { own: string | null; other: string | null; second: string; leave: boolean; closing: string | null } | null = null;
    await expect(
      runImport('big', 200, async (lease) => {
        lease.progress(50);
        let second = '';
        await runImport('other', 1, async () => undefined).catch((e: Error) => (second = e.message));
        // The desktop window asks the page the same before it closes.
        const windowAsks = (window as { __quorvelCloseQuestion?: () => string | null }).__quorvelCloseQuestion!;
        inside = { own: importRefusal(lease), other: importRefusal(), second, leave: leaveAsked(), closing: windowAsks() };
        throw new Error('the engine refused a row');
      }),
    ).rejects.toThrow('the engine refused a row');
    const refusal = "An import into 'big' is running (25% read); the database takes nothing else until it ends. Try again once it has finished.";
    const question = "An import into 'big' is running (25% read). Closing the window stops it, and none of its rows are kept. Close anyway?";
    expect(inside).toEqual({ own: null, other: refusal, second: refusal, leave: true, closing: question });
    // Over: nothing is refused, the bar goes, and leaving the page is not held up.
    expect(importRefusal()).toBeNull();
    expect(runningImport.get()).toBeNull();
    expect(leaveAsked()).toBe(false);
    expect(closeQuestion()).toBeNull();
    await expect(runImport('next', 1, async () => 'ran')).resolves.toBe('ran');
  });

  // Each redraw costs the window a rendering update on the import's path: pieces read quickly
  // move the bar at most once a second, and the last share read shows when the second is over
  // even if no piece comes then. The refusal text says what was read, drawn or not.
  it('redraws the bar at most once every REDRAW_MS, and comes to the last share read', async () => {
    vi.useFakeTimers();
    try {
      const drawn: Array<number | null> = [];
      const stop = runningImport.subscribe(() => drawn.push(runningImport.get()?.read ?? null));
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      const done = runImport('big', 1000, async (lease) => {
        for (let read = 10; read <= 500; read += 10) {
          lease.progress(read);
          vi.advanceTimersByTime(REDRAW_MS / 10);
        }
        // Five seconds of pieces: five redraws after the first, each the share read then.
        expect(drawn).toEqual([0, 100, 200, 300, 400, 500]);
        lease.progress(505); // no whole percent more: nothing to draw
        lease.progress(730);
        expect(drawn.at(-1)).toBe(500);
        expect(importRefusal()).toContain('(73% read)');
        vi.advanceTimersByTime(REDRAW_MS);
        expect(drawn.at(-1)).toBe(730);
        lease.progress(740);
        await held;
      });
      release();
      await done;
      // The pending redraw went with the import: nothing is drawn after it.
      vi.advanceTimersByTime(10 * REDRAW_MS);
      expect(drawn.slice(-2)).toEqual([730, null]);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('ignores the progress of a lease that is over', async () => {
    let kept: { progress: (n: number) => void } | null = null;
    await runImport('a', 10, async (lease) => {
      kept = lease;
    });
    await runImport('b', 10, async () => {
      kept!.progress(9);
      expect(runningImport.get()).toEqual({ table: 'b', read: 0, total: 10 });
    });
  });

  // In the window: the lease names the database the import began in, and the commands that would
  // replace that database or read a file through it are refused while the import runs.
  it("in the window, takes the open database's number and refuses opens and dataset reads meanwhile", async () => {
    const sent: string[] = [];
    vi.stubGlobal('__QUORVEL_IPC__', {
      invoke: async (command: string) => {
        sent.push(command);
        return command === 'database_generation' ? 4 : command === 'open_database' ? 'Connected to QuorvelDB' : '[]';
      },
    });
    const outcome = await runImport('big', 10, async (lease) => {
      const tries = await Promise.all(
        ['open_database', 'forge_export_dataset', 'list_tables'].map((c) => invokeDesktop(c).then(() => 'sent', (e: Error) => e.message)),
      );
      return { generation: lease.generation, tries };
    });
    const refusal = "An import into 'big' is running (0% read); the database takes nothing else until it ends. Try again once it has finished.";
    expect(outcome).toEqual({ generation: '4', tries: [refusal, refusal, 'sent'] });
    // The window had nothing open: the import opened the page's database before taking its number.
    expect(sent).toEqual(['open_database', 'database_generation', 'list_tables']);
    await expect(invokeDesktop('open_database')).resolves.toBe('Connected to QuorvelDB');
  });
});
