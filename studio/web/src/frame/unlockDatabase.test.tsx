import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { flush, reactHostPerTest, typeInto as type } from './testHost';
import { PASSPHRASE_REQUIRED, resetDesktopDatabaseForTests, WRONG_PASSPHRASE } from '../backend/desktopDb';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');

const SECRET = 'a distinctive passphrase 42';
const SET_ASIDE =
  'The log beside moved.quorv was written for another database file or another state of this one; it was set aside as moved.quorv-wal.unmatched, bytes unchanged, and the database opened as its file stands';
const view = reactHostPerTest();
let calls: Array<[string, Record<string, unknown>]>;

beforeEach(() => {
  localStorage.clear();
  resetDesktopDatabaseForTests();
  calls = [];
  // The window's answers: sealed.quorv opens only with SECRET.
  vi.stubGlobal('__QUORVEL_IPC__', {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, { ...args }]);
      if (command === 'open_database') {
        if (args.path === 'moved.quorv') return `Connected to QuorvelDB. ${SET_ASIDE}`;
        if (args.path !== 'sealed.quorv') return 'Connected to QuorvelDB';
        if (args.passphrase === undefined) throw new Error(PASSPHRASE_REQUIRED);
        if (args.passphrase !== SECRET) throw new Error(WRONG_PASSPHRASE);
        return 'Connected to QuorvelDB';
      }
      if (command === 'list_tables') return [];
      return '[]';
    },
  });
});
afterEach(() => vi.unstubAllGlobals());
const button = (text: string, within: ParentNode = view.host) =>
  [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
const unlockForm = () => view.host.querySelector('[data-testid="unlock-form"]');
const opens = () => calls.filter(([c]) => c === 'open_database').map(([, a]) => a);

async function openWithForm(path: string, pass: string) {
  if (!view.host.querySelector('input[aria-label="Database Filename:"]')) await act(async () => button('New database').click());
  await act(async () => {
    type(view.host.querySelector('input[aria-label="Database Filename:"]'), path);
    type(view.host.querySelector('input[aria-label="Passphrase"]'), pass);
  });
  await act(async () => button('Open or create').click());
  await flush();
}

async function unlockWith(pass: string) {
  await act(async () => type(view.host.querySelector('input[aria-label="Database passphrase"]'), pass));
  await act(async () => button('Open', unlockForm()!).click());
  await flush();
}

describe('an encrypted file in the window', () => {
  it('asks for its passphrase, keeps the form after a wrong one, opens with the right one', async () => {
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await openWithForm('sealed.quorv', '');
    expect(view.host.querySelector('[data-testid="unlock-message"]')?.textContent).toBe(PASSPHRASE_REQUIRED);

    await unlockWith('not it');
    expect(view.host.querySelector('[data-testid="unlock-message"]')?.textContent).toBe(WRONG_PASSPHRASE);
    expect((view.host.querySelector('input[aria-label="Database passphrase"]') as HTMLInputElement).value).toBe('');

    await unlockWith(SECRET);
    expect(unlockForm()).toBeNull();
    expect(view.host.textContent).toContain("Opened 'sealed.quorv' in the native engine.");
    expect(opens().filter((a) => a.path === 'sealed.quorv')).toEqual([
      { path: 'sealed.quorv' },
      { path: 'sealed.quorv', passphrase: 'not it' },
      { path: 'sealed.quorv', passphrase: SECRET },
    ]);
    // Kept nowhere: the vault list has the path only.
    const stored = Object.keys(localStorage).map((k) => localStorage.getItem(k) ?? '');
    expect(stored.some((v) => v.includes('sealed.quorv'))).toBe(true);
    expect(stored.some((v) => v.includes(SECRET))).toBe(false);
  });

  it('"New database" sends its passphrase to the window and empties the field', async () => {
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await openWithForm('fresh.quorv', SECRET);
    expect(opens().at(-1)).toEqual({ path: 'fresh.quorv', passphrase: SECRET });
    await act(async () => button('New database').click());
    expect((view.host.querySelector('input[aria-label="Passphrase"]') as HTMLInputElement).value).toBe('');
    await openWithForm('plain.quorv', '');
    expect(opens().at(-1)).toEqual({ path: 'plain.quorv' });
  });
});

describe('an open in the window', () => {
  it('says what the window said beside connecting: a log it set aside and where it went', async () => {
    await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await openWithForm('moved.quorv', '');
    expect(view.host.querySelector('.toast')?.textContent).toBe(`Opened 'moved.quorv' in the native engine. ${SET_ASIDE}.`);
    await openWithForm('plain.quorv', '');
    expect(view.host.querySelector('.toast')?.textContent).toBe("Opened 'plain.quorv' in the native engine.");
  });
});
