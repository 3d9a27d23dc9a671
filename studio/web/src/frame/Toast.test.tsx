import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { Toast, TOAST_MAX_MS, TOAST_MS, toastMs, useToast } from './Toast';
import { reactHostPerTest } from './testHost';

const view = reactHostPerTest();
let show: (text: string) => void;

function Harness() {
  const { toast, show: s } = useToast();
  show = s;
  return <Toast toast={toast} />;
}

beforeEach(() => {
  vi.useFakeTimers();
  act(() => view.root.render(<Harness />));
});
afterEach(() => vi.useRealTimers());

const shown = () => view.host.querySelector('.toast')?.textContent ?? null;
const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

// What the window says of an open that set a log aside: five lines and two paths.
const SET_ASIDE =
  "Opened '/home/ann/data/ledger.quorv' in the native engine. Connected to QuorvelDB. The log beside the file " +
  "belonged to another database and was set aside as '/home/ann/data/ledger.quorv-wal.set-aside-20261215-131500'; " +
  'the database opened without it. Nothing of it was applied: move it back beside its own database to recover ' +
  'what it holds, or remove it once you are sure it is not needed.';

describe('toasts', () => {
  it('keeps a short text 3.5 s and a long notice long enough to read, within a bound', async () => {
    act(() => show('Imported 3 rows into \'t\'.'));
    await wait(TOAST_MS - 1);
    expect(shown()).toBe("Imported 3 rows into 't'.");
    await wait(1);
    expect(shown()).toBeNull();

    act(() => show(SET_ASIDE));
    const stays = toastMs(SET_ASIDE);
    expect(stays).toBeGreaterThanOrEqual(15_000);
    await wait(stays - 1);
    expect(shown()).toBe(SET_ASIDE);
    await wait(1);
    expect(shown()).toBeNull();

    expect(toastMs('x'.repeat(100_000))).toBe(TOAST_MAX_MS);
  });

  it('a new toast replaces the old one and its time', async () => {
    act(() => show(SET_ASIDE));
    await wait(1000);
    act(() => show('Saved.'));
    expect(shown()).toBe('Saved.');
    await wait(TOAST_MS);
    expect(shown()).toBeNull();
  });
});
