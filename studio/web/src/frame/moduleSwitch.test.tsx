import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { flush, reactHostPerTest } from './testHost';
import { resetWorkbenchSessionForTests } from '../views/db/workbenchState';

vi.mock('./mounts', () => ({ dbMounts: {}, aiMounts: {} }));

const { StudioApp } = await import('./StudioApp');

const view = reactHostPerTest();

beforeEach(() => {
  localStorage.clear();
  resetWorkbenchSessionForTests();
  // Nothing outside the page answers: SQL runs on the demo interpreter.
  vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('offline'); }));
});
afterEach(() => vi.unstubAllGlobals());

const button = (name: string) => [...view.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;
const editor = () => view.host.querySelector('textarea[aria-label="SQL editor"]') as HTMLTextAreaElement | null;
const status = () => view.host.querySelector('[data-testid="status-line"]')?.textContent ?? null;

describe('a switch of module', () => {
  it('keeps the SQL editor text and its result', async () => {
    await act(async () => view.root.render(<StudioApp />));
    await flush();
    const text = 'SELECT * FROM university_research LIMIT 3;';
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(editor(), text);
      editor()!.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => button('Run Query').click());
    await vi.waitFor(() => expect(status()).toMatch(/^Query finished\. 3 rows returned/));
    const shown = status();

    await act(async () => button('AI Guru').click());
    await flush();
    expect(editor()).toBeNull();
    await act(async () => button('DB Studio').click());
    await flush();

    expect(editor()?.value).toBe(text);
    expect(status()).toBe(shown);
    expect(view.host.querySelectorAll('.tv-row').length).toBe(3);
  });
});
