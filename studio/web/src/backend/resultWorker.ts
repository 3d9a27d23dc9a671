// The worker that holds large results and runs the engine module, so neither a long statement
// nor the reading of a large answer ever holds the page's main thread.
import { ResultHost } from './resultHost';
import { hostMethods, type HostMethodName } from './resultMethods';

const methods = hostMethods(new ResultHost());

interface Call {
  id: number;
  method: HostMethodName;
  args: unknown[];
}

self.onmessage = async (event: MessageEvent<Call>) => {
  const { id, method, args } = event.data;
  try {
    const fn = methods[method] as (...a: unknown[]) => unknown;
    if (typeof fn !== 'function') throw new Error(`No operation ${String(method)}`);
    const value = await fn(...args);
    self.postMessage({ id, ok: true, value });
  } catch (err) {
    self.postMessage({ id, ok: false, error: err instanceof Error ? err.message : String(err) });
  }
};
