// What the page's component tests share: a fresh host element with a React root for each test
// (unmounted afterwards), a settle step for effects and awaited work, and typing into a
// controlled input the way a user's keystrokes reach React.
import { afterEach, beforeEach } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';

export interface ReactHost {
  readonly host: HTMLDivElement;
  readonly root: Root;
  /** Unmounts what is shown and starts a new root in the same host (a screen left and rebuilt). */
  remount(): void;
}

export function reactHostPerTest(): ReactHost {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });
  return {
    get host() {
      return host;
    },
    get root() {
      return root;
    },
    remount() {
      act(() => root.unmount());
      root = createRoot(host);
    },
  };
}

export const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });

export function typeInto(el: Element | null, value: string) {
  const input = el as HTMLInputElement;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
