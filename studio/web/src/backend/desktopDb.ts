// The desktop window's open database. The command layer starts with none open, so the page opens
// ":memory:" once at start; the side panel's picker opens or creates a file in its place.
import { createStore } from '../views/db/store';
import { invokeDesktop } from './desktop';

export const DESKTOP_MEMORY_DB = ':memory:';

/** The name of the database the window's engine has open ("" until the first open succeeded). */
export const desktopDatabase = createStore<string>('');
/**
 * Whether that database is encrypted: it opened with a passphrase (the window refuses a passphrase
 * for a plain file). What the page then writes out of it (exports, downloads) says it is not.
 */
export const desktopDatabaseEncrypted = createStore<boolean>(false);

let opening: Promise<void> | null = null;

export function desktopDatabaseName(): string {
  return desktopDatabase.get() || DESKTOP_MEMORY_DB;
}

/** The window's refusals of an encrypted file: the page then asks for its passphrase. */
export const PASSPHRASE_REQUIRED = 'This database is encrypted: enter its passphrase to open it.';
export const WRONG_PASSPHRASE = 'Wrong passphrase: the database could not be opened with it.';

export function asksForPassphrase(message: string): boolean {
  return message === PASSPHRASE_REQUIRED || message === WRONG_PASSPHRASE;
}

/**
 * Opens (or creates) the database at `path` in the window's engine; the old one stays on failure.
 * A passphrase opens an encrypted file, or makes one where none is; it goes to the window only.
 */
export async function openDesktopDatabase(path: string, passphrase = ''): Promise<string> {
  const reply = await invokeDesktop<unknown>('open_database', passphrase ? { path, passphrase } : { path });
  desktopDatabaseEncrypted.set(passphrase !== '');
  desktopDatabase.set(path);
  return openNotice(reply);
}

const CONNECTED = 'Connected to QuorvelDB';

/**
 * What the window's open said beside connecting ("" when nothing): a log it set aside and where it
 * went, or a close of the database open before that could not fold its log into its file.
 */
export function openNotice(reply: unknown): string {
  if (typeof reply !== 'string' || !reply.startsWith(CONNECTED + '. ')) return '';
  return reply.slice(CONNECTED.length + 2);
}

/** Makes sure the window's engine has a database open: ":memory:" unless one was opened already. */
export function ensureDesktopDatabase(): Promise<void> {
  if (desktopDatabase.get()) return Promise.resolve();
  if (!opening) {
    opening = openDesktopDatabase(DESKTOP_MEMORY_DB).then(() => undefined).finally(() => {
      opening = null;
    });
  }
  return opening;
}

export function resetDesktopDatabaseForTests(): void {
  desktopDatabase.set('');
  desktopDatabaseEncrypted.set(false);
  opening = null;
}
