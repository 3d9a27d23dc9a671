// An import owns the page's database until it ends. Its statements span many calls on the page's
// one connection (one transaction from the first row to the last), so anything else sent on that
// connection meanwhile would land inside the import's transaction and be rolled back with it. While
// an import runs, every other statement is refused with a text that says so; the import's own
// statements carry its lease. In the desktop window the lease also names the database the import
// began in, and the window refuses the import's statements once another database took its place.
import { createStore } from '../views/db/store';
import { guardDesktopCommands, hasDesktopShell, invokeDesktop } from './desktop';
import { ensureDesktopDatabase } from './desktopDb';

/** What the page shows of the running import. */
export interface ImportProgress {
  /** The table the import writes. */
  table: string;
  /** How much of its input was read, and of how much (bytes of a file, characters of a text). */
  read: number;
  total: number;
}

/** The running import (null when none runs): the progress bar follows it. */
export const runningImport = createStore<ImportProgress | null>(null);

export interface ImportLease {
  /** In the desktop window: the database the import began in, as the window numbers it. */
  readonly generation?: string;
  /** Records how much of the input was read. */
  progress(read: number, total?: number): void;
}

let holder: ImportLease | null = null;
// What the running import read so far: the bar may show less until its next redraw.
let current: ImportProgress | null = null;

/** The least time between two redraws of the progress bar, in milliseconds. */
export const REDRAW_MS = 1000;
const now = () => Date.now();

// Opening another database in the window, and the forge's read of a database file (which goes
// through the open one when it is that file), wait for no lease: they are refused outright.
const GUARDED_COMMANDS = new Set(['open_database', 'forge_export_dataset']);
guardDesktopCommands((command) => (GUARDED_COMMANDS.has(command) ? importRefusal() : null));

/** The share of the input read, as a whole percentage (0 to 100). */
export function importShare(p: Pick<ImportProgress, 'read' | 'total'>): number {
  if (!(p.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((p.read / p.total) * 100)));
}

export function importRunningText(p: ImportProgress): string {
  return `An import into '${p.table}' is running (${importShare(p)}% read); the database takes nothing else until it ends. Try again once it has finished.`;
}

/** What closing the page would lose: the running import's question, or null when none runs. */
export function closeQuestion(): string | null {
  if (holder === null || current === null) return null;
  return `An import into '${current.table}' is running (${importShare(current)}% read). Closing the window stops it, and none of its rows are kept. Close anyway?`;
}

/** The refusal of anything but the lease's holder while an import runs, or null. */
export function importRefusal(lease?: ImportLease): string | null {
  if (holder === null || lease === holder) return null;
  return importRunningText(current ?? { table: '', read: 0, total: 0 });
}

/**
 * Runs `body` as the one import of the page: refused (thrown, with the running one's text) while
 * another import runs. The lease ends when `body` does, however it ends.
 */
export async function runImport<T>(table: string, total: number, body: (lease: ImportLease) => Promise<T>): Promise<T> {
  if (importRefusal() !== null) throw new Error(importRefusal()!);
  let generation: string | undefined;
  if (hasDesktopShell()) {
    // The database the import begins in: opened first where the window has none yet.
    await ensureDesktopDatabase();
    generation = String(await invokeDesktop<number>('database_generation'));
    if (importRefusal() !== null) throw new Error(importRefusal()!);
  }
  const shown: ImportProgress = { table, read: 0, total };
  // Each redraw of the bar costs the window a rendering update on the import's path, so the bar
  // is redrawn at most once every REDRAW_MS; what was read since shows at the next piece or, when
  // none comes in time (a slow engine), once the interval is over.
  let drawnAt = now();
  let later: ReturnType<typeof setTimeout> | null = null;
  const draw = () => {
    if (later !== null) clearTimeout(later);
    later = null;
    drawnAt = now();
    const drawn = runningImport.get();
    if (holder === lease && (drawn === null || importShare(drawn) !== importShare(shown))) runningImport.set({ ...shown });
  };
  const lease: { generation?: string; progress: ImportLease['progress'] } = {
    generation,
    progress: (read, newTotal) => {
      if (holder !== lease) return;
      shown.read = read;
      if (newTotal !== undefined) shown.total = newTotal;
      if (importShare(runningImport.get() ?? shown) === importShare(shown)) return;
      const wait = drawnAt + REDRAW_MS - now();
      if (wait <= 0) draw();
      else later ??= setTimeout(draw, wait);
    },
  };
  holder = lease;
  current = shown;
  runningImport.set({ ...shown });
  // Leaving the page ends the import with nothing of it kept: a browser asks first.
  const stay = (e: Event) => e.preventDefault();
  globalThis.addEventListener?.('beforeunload', stay);
  try {
    return await body(lease);
  } finally {
    if (later !== null) clearTimeout(later);
    globalThis.removeEventListener?.('beforeunload', stay);
    holder = null;
    current = null;
    runningImport.set(null);
  }
}

export function resetImportLeaseForTests(): void {
  holder = null;
  current = null;
  runningImport.set(null);
}
