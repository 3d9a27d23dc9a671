// The forge's calls to the local training service: JSON in and out, a time-out on each, and the
// service's {"error"} text (or the caller's fallback) as the failure.
import { trainingApiUrl } from '../../backend/training';
import { fetchWithTimeout, retryWhileBusy, serviceFetch } from '../../backend/fetchTimeout';

export class ServiceError extends Error {}

/** A request that reached no service: the same text whichever screen asked. */
export const SERVICE_UNREACHABLE = 'Backend latihan tidak dapat dicapai';

async function readJson(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

function errorText(body: unknown): string | null {
  const e = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  return typeof e === 'string' && e !== '' ? e : null;
}

export async function getJson<T>(path: string, fallback: string, ms = 5000): Promise<T> {
  let res: Response;
  try {
    res = await serviceFetch(trainingApiUrl(path), {}, ms);
  } catch {
    throw new ServiceError(SERVICE_UNREACHABLE);
  }
  return answerOf<T>(res, fallback);
}

async function answerOf<T>(res: Response, fallback: string): Promise<T> {
  const body = await readJson(res);
  if (!res.ok || errorText(body) !== null) throw new ServiceError(errorText(body) ?? fallback);
  return body as T;
}

export async function postJson<T>(path: string, payload: unknown, fallback: string, ms = 15000): Promise<T> {
  let res: Response;
  try {
    res = await serviceFetch(
      trainingApiUrl(path),
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload) },
      ms,
    );
  } catch {
    throw new ServiceError(SERVICE_UNREACHABLE);
  }
  return answerOf<T>(res, fallback);
}

/** The service's text for a dataset over its limit, which the page also shows before sending. */
export const datasetTooLargeText = (maxMb: number) => `Dataset melebihi had ${maxMb} MB`;

export interface DatasetUpload {
  fileName: string;
  /** The file as chosen, or the text the window exported. */
  content: string | Blob;
  source?: Record<string, unknown> | null;
  allowMissingOutput: boolean;
}

/** What an upload that stayed refused says when the service never got to answer it. */
export const UPLOAD_BUSY = 'The service holds as many request bodies as it can; try again shortly';

/** A try of an upload: the service's answer, or the failure of a send that reached no answer. */
type UploadTry = Response | { failed: unknown; busy: boolean };

function aborted(e: unknown): boolean {
  return e instanceof DOMException && e.name === 'AbortError';
}

/** Whether the service answers a request from memory now (any status). */
async function serviceAnswers(): Promise<boolean> {
  try {
    const res = await fetchWithTimeout(trainingApiUrl('/api/training/capabilities'), {}, 3000);
    void res.body?.cancel().catch(() => {});
    return true;
  } catch {
    return false;
  }
}

/**
 * Sends an upload, coming back as the other calls do while the service is busy. A service with no
 * room for the body may refuse it and close while the body is still going out, which the sender
 * sees as a network failure: when the service still answers right after, that failure counts as
 * busy too. A time-out or an abort does not.
 */
async function sendUpload(url: string, init: RequestInit, ms: number): Promise<Response> {
  const outcome = await retryWhileBusy<UploadTry>(
    async () => {
      try {
        return await fetchWithTimeout(url, init, ms);
      } catch (e) {
        return { failed: e, busy: !aborted(e) && (await serviceAnswers()) };
      }
    },
    (o) => (o instanceof Response ? (o.status === 503 ? o.headers.get('Retry-After') : undefined) : o.busy ? null : undefined),
    init.signal,
    (o) => {
      if (o instanceof Response) void o.body?.cancel().catch(() => {});
    },
  );
  if (outcome instanceof Response) return outcome;
  throw new ServiceError(outcome.busy ? UPLOAD_BUSY : SERVICE_UNREACHABLE);
}

/**
 * Validates a dataset: it goes to the service as the file it is, its other fields in the query,
 * so that JSON escaping never makes a dataset under the shown maximum too large for the request.
 * One over the maximum is refused here with the service's own text, without sending it.
 */
export async function postDataset<T>(upload: DatasetUpload, maxMb: number, fallback: string, ms: number): Promise<T> {
  const body = typeof upload.content === 'string' ? new Blob([upload.content]) : upload.content;
  if (body.size > maxMb * 1048576) throw new ServiceError(datasetTooLargeText(maxMb));
  const query = new URLSearchParams({ fileName: upload.fileName });
  if (upload.allowMissingOutput) query.set('allowMissingOutput', 'true');
  if (upload.source) query.set('source', JSON.stringify(upload.source));
  const res = await sendUpload(
    trainingApiUrl(`/api/training/dataset?${query}`),
    { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body },
    ms,
  );
  return answerOf<T>(res, fallback);
}

export function failureText(e: unknown, fallback: string): string {
  return e instanceof ServiceError && e.message !== '' ? e.message : fallback;
}

/** What one click of "Import daripada QuorvelDB" came to when it failed. */
export const importFailureText = (reason: string) => `Import daripada QuorvelDB gagal: ${reason}`;

/** The export command's reply as the forge uses it, or null when it lacks a field. */
export function parseExportReply(reply: unknown): { fileName: string; content: string; source: Record<string, unknown> } | null {
  let value = reply;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object') return null;
  const o = value as Record<string, unknown>;
  if (typeof o.fileName !== 'string' || typeof o.content !== 'string') return null;
  if (!o.source || typeof o.source !== 'object' || Array.isArray(o.source)) return null;
  return { fileName: o.fileName, content: o.content, source: o.source as Record<string, unknown> };
}
