// Where the page is served from decides its label and which backends it may probe.

export const LOOPBACK_NAME = 'localhost';
export const LOOPBACK_IP = '127.0.0.1';
export const TRAINING_PORT = 3020;

export function pageHostname(): string {
  return typeof location === 'undefined' ? '' : location.hostname;
}

/** True when the host name contains the loopback name or address. */
export function isLoopbackHost(host: string = pageHostname()): boolean {
  return host.includes(LOOPBACK_NAME) || host.includes(LOOPBACK_IP);
}

/** Where the page's SQL runs, as far as the top bar knows: a mode, or "pending" before the choice. */
export type SqlRouteState = 'desktop' | 'native' | 'wasm' | 'client' | 'pending';

export interface LocalityLabel {
  text: string;
  /** The longer wording, shown on hover. */
  detail: string;
  /** The "Download Native →" link goes with the in-memory labels. */
  downloadLink: boolean;
}

export const DEMO_LABEL = 'Interactive Web Demo (In-Memory)';
export const DESKTOP_LABEL = 'Native QuorvelDB engine (desktop)';

/**
 * The top bar's locality label. It names the engine that answers the page's SQL: the local
 * instance only when the statements actually go there. A loopback page on another port may
 * be refused by the service and run on the engine module instead; it must not claim the service.
 */
export function localityLabel(route: SqlRouteState, loopback: boolean): LocalityLabel {
  const service = `Local QuorvelDB instance · port ${TRAINING_PORT}`;
  if (route === 'desktop') return { text: DESKTOP_LABEL, detail: "SQL runs on the window's native QuorvelDB engine", downloadLink: false };
  if (route === 'native') return { text: service, detail: `SQL runs on the local QuorvelDB service at ${LOOPBACK_IP}:${TRAINING_PORT}`, downloadLink: false };
  if (route === 'wasm') return { text: `${DEMO_LABEL} · engine module`, detail: 'SQL runs on the QuorvelDB engine module (WebAssembly) in this page', downloadLink: true };
  if (route === 'client') return { text: `${DEMO_LABEL} · demo interpreter`, detail: "SQL runs on the page's demo interpreter", downloadLink: true };
  // Not decided yet: a loopback page is still asking the service; any other page runs in memory.
  return loopback
    ? { text: `Looking for the local QuorvelDB instance on port ${TRAINING_PORT}…`, detail: 'The page is asking the local service whether it runs the SQL', downloadLink: false }
    : { text: DEMO_LABEL, detail: 'SQL runs in this page', downloadLink: true };
}
