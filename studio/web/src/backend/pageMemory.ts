// What the engine module holds that only lives in this page's memory: tables made by SQL
// statements, and statements' changes to the tables the page keeps. Leaving the page drops them,
// so the browser asks first while there are any, and the next page in this tab names what was
// dropped.
import type { PageMemoryWork, StudioTable } from '../types';
import { createStore } from '../views/db/store';
import { wasmEngine } from './engineSeam';
import { currentSqlSource } from './mode';

/** Every module database holding such work, as its last statement told. */
export const pageMemoryWork = createStore<readonly PageMemoryWork[]>([]);

/** What the page left behind the last time this tab's page went (a reload or a close). */
export const droppedWork = createStore<readonly PageMemoryWork[]>([]);

const DROPPED_KEY = 'quorvel_page_memory_work';

const holds = (w: PageMemoryWork) => w.made.length > 0 || w.changed.length > 0;

/** Takes in what a statement (or a keep) told of its database. */
export function notePageMemory(work: PageMemoryWork | undefined): void {
  if (!work) return;
  const others = pageMemoryWork.get().filter((w) => w.db !== work.db);
  const now = holds(work) ? [...others, { db: work.db, made: [...work.made], changed: [...work.changed] }] : others;
  const before = JSON.stringify(pageMemoryWork.get());
  if (JSON.stringify(now) !== before) pageMemoryWork.set(now);
}

const quoted = (names: readonly string[]) => {
  const q = names.map((n) => `'${n}'`);
  return q.length <= 1 ? q.join('') : `${q.slice(0, -1).join(', ')} and ${q[q.length - 1]}`;
};

// "the table 'a' on x.quorv" / "changes … to 'b' on x.quorv", each database once.
function whatIsHeld(work: readonly PageMemoryWork[]): { made: string | null; changed: string | null } {
  const made = work.filter((w) => w.made.length > 0);
  const changed = work.filter((w) => w.changed.length > 0);
  const count = made.reduce((n, w) => n + w.made.length, 0);
  return {
    made: made.length === 0 ? null : `the ${count === 1 ? 'table' : 'tables'} ${made.map((w) => `${quoted(w.made)} on ${w.db}`).join('; ')}, made by SQL statements`,
    changed: changed.length === 0 ? null : `what SQL statements changed in ${changed.map((w) => `${quoted(w.changed)} on ${w.db}`).join('; ')}`,
  };
}

const KEPT_WORDS = 'Imported tables and tables made with New table are kept in this browser.';

/** The words shown while the module holds work a reload would drop. */
export function pageMemoryText(work: readonly PageMemoryWork[]): string {
  const { made, changed } = whatIsHeld(work);
  const held = [made, changed].filter((p) => p !== null).join(', and ');
  return `Only in this page's memory, dropped when the page reloads or closes: ${held}. ${KEPT_WORDS}`;
}

/** The words shown after a reload that dropped such work. */
export function droppedWorkText(work: readonly PageMemoryWork[]): string {
  const { made, changed } = whatIsHeld(work);
  const held = [made, changed].filter((p) => p !== null).join(', and ');
  const back = work.flatMap((w) => w.changed);
  const backText = back.length === 0 ? '' : ` ${quoted(back)} ${back.length === 1 ? 'is' : 'are'} back as kept.`;
  return `When this page was last left (a reload or a close), it dropped what it held only in its memory: ${held}.${backText} ${KEPT_WORDS}`;
}

/**
 * Keeps a table the engine module's database `db` holds in this browser (an import, or New
 * table). Null when it was kept, or when SQL does not run on the module; else why it was not.
 */
export async function keepInBrowser(db: string, schema: StudioTable): Promise<string | null> {
  const engine = wasmEngine();
  // A page at the loopback address may load the module and still run its SQL on the service.
  if (!engine.keepTable || currentSqlSource() !== 'wasm') return null;
  try {
    const out = await engine.keepTable(db, schema);
    notePageMemory(out.work);
    return out.kept ? null : out.error;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

/** The words added to a toast when a table could not be kept. */
export function notKeptText(table: string, why: string): string {
  return `'${table}' could not be kept in this browser (${why}): it lives in this page's memory until it reloads.`;
}

// The browser asks before the page goes while there is such work (the listener is there only
// then, so a page without any leaves as before).
const stay = (e: Event) => {
  e.preventDefault();
  (e as BeforeUnloadEvent).returnValue = '';
};
let asking = false;

function follow(): void {
  const work = pageMemoryWork.get();
  const open = work.length > 0;
  if (open !== asking) {
    asking = open;
    if (open) globalThis.addEventListener?.('beforeunload', stay);
    else globalThis.removeEventListener?.('beforeunload', stay);
  }
  // Written as it changes, so a page that goes without its "pagehide" still leaves the note.
  try {
    if (open) sessionStorage.setItem(DROPPED_KEY, JSON.stringify(work));
    else sessionStorage.removeItem(DROPPED_KEY);
  } catch {
    // No session storage (a sandboxed frame): nothing to say after.
  }
}

function isWork(v: unknown): v is PageMemoryWork {
  const w = v as PageMemoryWork | null;
  const names = (a: unknown) => Array.isArray(a) && a.every((n) => typeof n === 'string');
  return !!w && typeof w.db === 'string' && names(w.made) && names(w.changed);
}

function takeDropped(): void {
  try {
    const raw = sessionStorage.getItem(DROPPED_KEY);
    if (raw === null) return;
    sessionStorage.removeItem(DROPPED_KEY);
    const parsed: unknown = JSON.parse(raw);
    if (Array.isArray(parsed)) droppedWork.set(parsed.filter(isWork).filter(holds));
  } catch {
    // Unreadable: nothing to say.
  }
}

if (typeof sessionStorage !== 'undefined') takeDropped();
pageMemoryWork.subscribe(follow);

/** For tests: nothing held, nothing dropped, no question. */
export function resetPageMemoryForTests(): void {
  pageMemoryWork.set([]);
  droppedWork.set([]);
}
