// Where SQL runs: the local training service ("native"), the engine module ("wasm") or the
// page's demo interpreter ("client").
import type { BackendMode, SqlSource } from '../types';
import { isLoopbackHost, pageHostname } from '../frame/locality';
import { wasmEngine } from './engineSeam';
import { fetchWithTimeout } from './fetchTimeout';
import { TRAINING_ORIGIN } from './training';

export const NATIVE_SERVER_LABEL = 'QuorvelDB v1.0.2 Native';
export const PROBE_TIMEOUT_MS = 1200;
/** Every decision is reused for this long, whatever its latency. */
export const DECISION_TTL_MS = 5000;

interface Decision {
  mode: BackendMode;
  at: number;
}

let decided: Decision | null = null;
let probing: Promise<BackendMode> | null = null;
let loadAttempt: Promise<boolean> | null = null;
let clock: () => number = () => performance.now();

export function resetBackendModeForTests(now?: () => number): void {
  decided = null;
  probing = null;
  loadAttempt = null;
  clock = now ?? (() => performance.now());
}

function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

/** One attempt per page life to load the engine module (the SQL path may retry on its own). */
function ensureLoadAttempt(): Promise<boolean> {
  if (!loadAttempt) loadAttempt = wasmEngine().loadWasmEngine().catch(() => false);
  return loadAttempt;
}

function localMode(): BackendMode {
  if (wasmEngine().isWasmEngineLoaded()) {
    const t0 = performance.now();
    const latency = Math.max(performance.now() - t0, 0.01);
    return { mode: 'wasm', latencyMs: latency };
  }
  return { mode: 'client', latencyMs: 0 };
}

async function probe(): Promise<BackendMode> {
  const t0 = performance.now();
  try {
    const res = await fetchWithTimeout(`${TRAINING_ORIGIN}/api/system-specs`, {}, PROBE_TIMEOUT_MS);
    if (res.ok) {
      return { mode: 'native', endpoint: TRAINING_ORIGIN, latencyMs: round2(performance.now() - t0), server: NATIVE_SERVER_LABEL };
    }
  } catch {
    // Service absent or slow: fall back below.
  }
  const loaded = wasmEngine().isWasmEngineLoaded() || (await wasmEngine().loadWasmEngine().catch(() => false));
  return loaded ? { mode: 'wasm', latencyMs: Math.max(round2(performance.now() - t0), 0.01) } : { mode: 'client', latencyMs: 0 };
}

export async function detectBackendMode(host: string = pageHostname()): Promise<BackendMode> {
  await ensureLoadAttempt();
  if (!isLoopbackHost(host)) return localMode();
  if (decided && clock() - decided.at < DECISION_TTL_MS) return { ...decided.mode };
  if (probing) {
    // A probe is under way: answer what is known now instead of probing again.
    return decided ? { ...decided.mode } : localMode();
  }
  probing = probe();
  try {
    const mode = await probing;
    decided = { mode, at: clock() };
    return { ...mode };
  } finally {
    probing = null;
  }
}

/** The last decision (the back end the last statement took), without probing. */
export function currentBackendMode(): BackendMode | null {
  return decided ? { ...decided.mode } : null;
}

export function currentSqlSource(): SqlSource | null {
  return decided?.mode.mode ?? null;
}
