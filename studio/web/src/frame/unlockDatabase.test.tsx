import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { PASSPHRASE_REQUIRED, resetDesktopDatabaseForTests, WRONG_PASSPHRASE } from '../backend/desktopDb';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');

const SECRET = 'a distinctive passphrase 42';
let root: Root;
let host: HTMLDivElement;
let calls: Array<[string, Record<string, unknown>]>;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  localStorage.clear();
  resetDesktopDatabaseForTests();
  calls = [];
  // The window's answers: sealed.quorv opens only with SECRET.
  vi.stubGlobal('__QUORVEL_IPC__', {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, { ...args }]);
      if (command === 'open_database') {
        if (args.path !== 'sealed.quorv') return 'Connected to QuorvelDB';
        if (args.passphrase === undefined) throw new Error(PASSPHRASE_REQUIRED);
        if (args.passphrase !== SECRET) throw new Error(WRONG_PASSPHRASE);
        return 'Connected to QuorvelDB';
      }
      if (command === 'list_tables') return [];
      return '[]';
    },
  });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });

function type(el: Element | null, value: string) {
  const input = el as HTMLInputElement;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
const button = (text: string, within: ParentNode = host) =>
  [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
const unlockForm = () => host.querySelector('[data-testid="unlock-form"]');
const opens = () => calls.filter(([c]) => c === 'open_database').map(([, a]) => a);

async function openWithForm(path: string, pass: string) {
  if (!host.querySelector('input[aria-label="Database Filename:"]')) await act(async () => button('New database').click());
  await act(async () => {
    type(host.querySelector('input[aria-label="Database Filename:"]'), path);
    type(host.querySelector('input[aria-label="Passphrase"]'), pass);
  });
  await act(async () => button('Open or create').click());
  await flush();
}

async function unlockWith(pass: string) {
  await act(async () => type(host.querySelector('input[aria-label="Database passphrase"]'), pass));
  await act(async () => button('Open', unlockForm()!).click());
  await flush();
}

describe('an encrypted file in the window', () => {
  it('asks for its passphrase, keeps the form after a wrong one, opens with the right one', async () => {
    await act(async () => root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await openWithForm('sealed.quorv', '');
    expect(host.querySelector('[data-testid="unlock-message"]')?.textContent).toBe(PASSPHRASE_REQUIRED);

    await unlockWith('not it');
    expect(host.querySelector('[data-testid="unlock-message"]')?.textContent).toBe(WRONG_PASSPHRASE);
    expect((host.querySelector('input[aria-label="Database passphrase"]') as HTMLInputElement).value).toBe('');

    await unlockWith(SECRET);
    expect(unlockForm()).toBeNull();
    expect(host.textContent).toContain("Opened 'sealed.quorv' in the native engine.");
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
    await act(async () => root.render(<DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    await openWithForm('fresh.quorv', SECRET);
    expect(opens().at(-1)).toEqual({ path: 'fresh.quorv', passphrase: SECRET });
    await act(async () => button('New database').click());
    expect((host.querySelector('input[aria-label="Passphrase"]') as HTMLInputElement).value).toBe('');
    await openWithForm('plain.quorv', '');
    expect(opens().at(-1)).toEqual({ path: 'plain.quorv' });
  });
});
