import { afterEach, describe, expect, it, vi } from 'vitest';
import { importRefusal, importShare, resetImportLeaseForTests, runImport, runningImport } from './importLease';
import { invokeDesktop } from './desktop';
import { resetDesktopDatabaseForTests } from './desktopDb';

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
    let inside: { own: string | null; other: string | null; second: string; leave: boolean } | null = null;
    await expect(
      runImport('big', 200, async (lease) => {
        lease.progress(50);
        let second = '';
        await runImport('other', 1, async () => undefined).catch((e: Error) => (second = e.message));
        inside = { own: importRefusal(lease), other: importRefusal(), second, leave: leaveAsked() };
        throw new Error('the engine refused a row');
      }),
    ).rejects.toThrow('the engine refused a row');
    const refusal = "An import into 'big' is running (25% read); the database takes nothing else until it ends. Try again once it has finished.";
    expect(inside).toEqual({ own: null, other: refusal, second: refusal, leave: true });
    // Over: nothing is refused, the bar goes, and leaving the page is not held up.
    expect(importRefusal()).toBeNull();
    expect(runningImport.get()).toBeNull();
    expect(leaveAsked()).toBe(false);
    await expect(runImport('next', 1, async () => 'ran')).resolves.toBe('ran');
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
