import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { ForgeTab } from './ForgeTab';
import { flush, reactHostPerTest, typeInto } from '../../frame/testHost';
import { SERVICE_UNREACHABLE } from './forgeApi';

const view = reactHostPerTest();
let exports: number;

beforeEach(() => {
  exports = 0;
  // The window exports the table; the training service is down.
  vi.stubGlobal('__QUORVEL_IPC__', {
    invoke: async (command: string) => {
      if (command !== 'forge_export_dataset') throw new Error(`unexpected ${command}`);
      exports++;
      return { fileName: 'quorvel-pairs.jsonl', content: '{"instruction":"a","output":"b"}\n', source: { kind: 'quorveldb', tableName: 'pairs' } };
    },
  });
  vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch'); }));
});
afterEach(() => vi.unstubAllGlobals());
const section = () => view.host.querySelector('[data-testid="db-import"]')!;
const note = () => view.host.querySelector('[data-testid="db-import-failure"]') as HTMLElement | null;

describe('the forge import from a database file with the service down', () => {
  it('says so for every click, beside the button, as an alert', async () => {
    await act(async () => view.root.render(<ForgeTab extraModels={[]} onModelSaved={() => {}} openTab={() => {}} />));
    await flush();
    // The service was already out of reach before the click.
    expect(view.host.querySelector('[data-testid="forge-alert"]')?.textContent).toBe(SERVICE_UNREACHABLE);
    expect(note()).toBeNull();

    const [path, table] = [...section().querySelectorAll('input')];
    await act(async () => {
      typeInto(path, '/data/kb.quorv');
      typeInto(table, 'pairs');
    });
    const click = async () => {
      await act(async () => section().querySelector('button')!.click());
      await flush();
    };
    await click();
    expect(exports).toBe(1);
    expect(note()?.textContent).toBe(`Import daripada QuorvelDB gagal: ${SERVICE_UNREACHABLE}`);
    expect(note()?.getAttribute('role')).toBe('alert');
    expect(note()?.classList.contains('alert')).toBe(true);
    const first = note();

    // The same failure again is a new message, not the old one left standing.
    await click();
    expect(exports).toBe(2);
    expect(note()).not.toBe(first);
    expect(Number(note()?.dataset.seq)).toBeGreaterThan(Number(first?.dataset.seq));
  });

  it('a click with a field left empty says so without asking the window', async () => {
    await act(async () => view.root.render(<ForgeTab extraModels={[]} onModelSaved={() => {}} openTab={() => {}} />));
    await flush();
    await act(async () => section().querySelector('button')!.click());
    expect(exports).toBe(0);
    expect(note()?.textContent).toBe('Import daripada QuorvelDB gagal: Masukkan laluan .quorv dan nama jadual');
  });
});
