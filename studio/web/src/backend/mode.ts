// Where SQL runs: the local training service ("native"), the engine module ("wasm") or the
// page's demo interpreter ("client"). The choice is made once per page life: a page whose
// statements moved to another engine would answer from another database.
import type { BackendMode, SqlSource } from '../types';
import { isLoopbackHost, pageHostname, TRAINING_PORT } from '../frame/locality';
import { wasmEngine } from './engineSeam';
import { TRAINING_ORIGIN } from './training';
import { createStore } from '../views/db/store';

export const NATIVE_SERVER_LABEL = 'QuorvelDB v1.0.2 Native';
/**
 * A loopback page waits this long for the service's answer. A refused connection comes back at
 * once, so a question still open by then has reached a listener: the service, busy. The page then
 * uses it, and a statement it does not answer fails there with the service's time-out text.
 */
export const PROBE_WAIT_MS = 5000;

let decided: BackendMode | null = null;
let deciding: Promise<BackendMode> | null = null;
let loadAttempt: Promise<boolean> | null = null;

/** Where the page's SQL runs once that is decided (null before): what labels follow. */
export const sqlRoute = createStore<SqlSource | null>(null);

export function resetBackendModeForTests(): void {
  decided = null;
  deciding = null;
  loadAttempt = null;
  sqlRoute.set(null);
}

function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

function pagePort(): string {
  return typeof location === 'undefined' ? '' : location.port;
}

/** One attempt per page life to load the engine module. */
function ensureLoadAttempt(): Promise<boolean> {
  if (!loadAttempt) loadAttempt = wasmEngine().loadWasmEngine().catch(() => false);
  return loadAttempt;
}

const nativeMode = (latencyMs: number): BackendMode => ({ mode: 'native', endpoint: TRAINING_ORIGIN, latencyMs, server: NATIVE_SERVER_LABEL });

async function localMode(): Promise<BackendMode> {
  const t0 = performance.now();
  if (await ensureLoadAttempt()) return { mode: 'wasm', latencyMs: Math.max(round2(performance.now() - t0), 0.01) };
  return { mode: 'client', latencyMs: 0 };
}

/**
 * The decision: a page served by the service uses the service; another page at the loopback
 * address asks the service once and uses it unless the connection is refused or the answer is a
 * failure status other than busy (then the module, else the demo interpreter); any other host uses the module or
 * the demo interpreter.
 */
async function decide(host: string, port: string): Promise<BackendMode> {
  if (!isLoopbackHost(host)) return localMode();
  void ensureLoadAttempt();
  if (port === String(TRAINING_PORT)) return nativeMode(0);
  const t0 = performance.now();
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), PROBE_WAIT_MS);
  try {
    const res = await fetch(`${TRAINING_ORIGIN}/api/system-specs?runner=0`, { signal: ctrl.signal });
    // A 503 is the service itself, too busy for this question: its calls wait and come back.
    if (res.ok || res.status === 503) return nativeMode(round2(performance.now() - t0));
  } catch {
    if (ctrl.signal.aborted) return nativeMode(round2(performance.now() - t0));
    // Nothing listens there: the page runs its SQL itself.
  } finally {
    clearTimeout(timer);
  }
  return localMode();
}

/** Where this page's SQL runs: decided by the first call, the same answer for the page's life. */
export async function detectBackendMode(host: string = pageHostname(), port: string = pagePort()): Promise<BackendMode> {
  if (!deciding) {
    deciding = decide(host, port).then((mode) => {
      decided = mode;
      sqlRoute.set(mode.mode);
      return mode;
    });
  }
  return { ...(await deciding) };
}

/** The decision, without waiting for it: null until it is made. */
export function currentBackendMode(): BackendMode | null {
  return decided ? { ...decided } : null;
}

export function currentSqlSource(): SqlSource | null {
  return decided?.mode ?? null;
}
