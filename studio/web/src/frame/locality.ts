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
