import { beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { DIALOG_TITLE, useConfirm, type ConfirmOptions } from './ConfirmDialog';
import { reactHostPerTest } from './testHost';

const view = reactHostPerTest();
let ask: (o: ConfirmOptions) => Promise<boolean>;

function Harness() {
  const { confirm, dialog } = useConfirm();
  ask = confirm;
  return (
    <>
      <button type="button">opener</button>
      {dialog}
    </>
  );
}

beforeEach(() => act(() => view.root.render(<Harness />)));

const box = () => view.host.querySelector('[role="alertdialog"]') as HTMLElement | null;
const buttonNamed = (name: string) => [...box()!.querySelectorAll('button')].find((b) => b.textContent === name)!;
const key = (k: string) => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));

// The answer comes back wrapped: an async function would otherwise wait for it.
async function open(options: ConfirmOptions): Promise<{ answer: Promise<boolean> }> {
  let answer!: Promise<boolean>;
  await act(async () => {
    answer = ask(options);
  });
  return { answer };
}

describe('the page confirm dialog', () => {
  it('carries the product title and the question, named for assistive technology', async () => {
    await open({ message: 'Drop it?' });
    const d = box()!;
    expect(d.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(d.getAttribute('aria-labelledby')!)?.textContent).toBe(DIALOG_TITLE);
    expect(document.getElementById(d.getAttribute('aria-describedby')!)?.textContent).toBe('Drop it?');
    expect(d.textContent).not.toMatch(/JavaScript|quorvel:\/\//);
  });

  it.each([
    ['destructive: Enter on the first focus is the safe answer', true, [], 'Cancel', false],
    ['destructive: Tab to the confirm button, then Enter', true, ['Tab'], 'Delete', true],
    ['destructive: Tab wraps back to the safe button', true, ['Tab', 'Tab'], 'Cancel', false],
    ['plain: Enter on the first focus confirms', false, [], 'Delete', true],
    ['Escape always says no', false, ['Escape'], null, false],
  ])('%s', async (_name, destructive, keys, focused, expected) => {
    const { answer } = await open({ message: 'Delete everything?', confirmLabel: 'Delete', destructive });
    for (const k of keys) await key(k);
    if (focused !== null) {
      expect(document.activeElement?.textContent).toBe(focused);
      await key('Enter');
    }
    expect(await answer).toBe(expected);
    expect(box()).toBeNull();
  });

  it('answers by click, and gives the focus back to what had it', async () => {
    const opener = view.host.querySelector('button')!;
    opener.focus();
    const { answer } = await open({ message: 'Go?', confirmLabel: 'Go' });
    expect(document.activeElement).not.toBe(opener);
    await act(async () => buttonNamed('Go').click());
    expect(await answer).toBe(true);
    expect(document.activeElement).toBe(opener);
  });

  it('a second question answers the open one "no"; closing the screen answers "no" too', async () => {
    const { answer: first } = await open({ message: 'First?' });
    const { answer: second } = await open({ message: 'Second?' });
    expect(await first).toBe(false);
    expect(box()!.textContent).toContain('Second?');
    view.remount();
    expect(await second).toBe(false);
  });
});
