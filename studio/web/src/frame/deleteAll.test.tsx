import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { sampleTables } from '../data/samples';
import { flush, reactHostPerTest } from './testHost';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { DatabaseStudio } = await import('./DatabaseStudio');

const view = reactHostPerTest();

beforeEach(() => {
  localStorage.clear();
  // Nothing outside the page answers: SQL would run on the demo interpreter.
  vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('offline'); }));
});
afterEach(() => vi.unstubAllGlobals());
const listed = () => [...view.host.querySelectorAll('[data-testid="table-list"] [data-table]')].map((b) => (b as HTMLElement).dataset.table);
const button = (name: string) =>
  [...view.host.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name)!;
const dialog = () => view.host.querySelector('[role="alertdialog"]');
const SAMPLES = sampleTables().map((t) => t.name);

async function showStudio() {
  await act(async () => view.root.render(<DatabaseStudio onOpenAi={() => {}} />));
  await flush();
}
// Leaving for AI Guru unmounts the module; coming back builds it anew.
async function switchAwayAndBack() {
  view.remount();
  await showStudio();
}

describe('"Delete all tables"', () => {
  it('asks in the page dialog, and the samples stay away until "Load sample data" or a reload', async () => {
    const confirmSpy = vi.fn(() => true);
    vi.stubGlobal('confirm', confirmSpy);
    await showStudio();
    expect(listed()).toEqual(SAMPLES);

    // Escape keeps everything.
    await act(async () => button('Delete all tables').click());
    expect(dialog()?.textContent).toContain('Quorvel Studio');
    expect(dialog()?.textContent).toContain('The five sample tables come back with "Load sample data" or a reload.');
    expect(document.activeElement?.textContent).toBe('Cancel');
    await act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(dialog()).toBeNull();
    expect(listed()).toEqual(SAMPLES);

    await act(async () => button('Delete all tables').click());
    await act(async () => button('Delete all').click());
    await flush();
    expect(listed()).toEqual([]);
    expect(confirmSpy).not.toHaveBeenCalled();

    await switchAwayAndBack();
    expect(listed()).toEqual([]);

    await act(async () => button('Load sample data').click());
    expect(listed()).toEqual(SAMPLES);
    await switchAwayAndBack();
    expect(listed()).toEqual(SAMPLES);
  });

  it('a reload (a fresh page life) shows the samples again', async () => {
    await showStudio();
    await act(async () => button('Delete all tables').click());
    await act(async () => button('Delete all').click());
    await flush();
    expect(listed()).toEqual([]);
    view.remount();
    vi.resetModules();
    const fresh = await import('./DatabaseStudio');
    await act(async () => view.root.render(<fresh.DatabaseStudio onOpenAi={() => {}} />));
    await flush();
    expect(listed()).toEqual(SAMPLES);
  });
});
