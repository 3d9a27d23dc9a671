import { LOOPBACK_IP, TRAINING_PORT } from '../frame/locality';

export const TRAINING_ORIGIN = `http://${LOOPBACK_IP}:${TRAINING_PORT}`;

/** The training service's URL for a path: relative when the page is served by the service itself. */
export function trainingApiUrl(path: string, port: string = typeof location === 'undefined' ? '' : location.port): string {
  return port === String(TRAINING_PORT) ? path : `${TRAINING_ORIGIN}${path}`;
}
