/** fetch that aborts after `ms` milliseconds. */
export async function fetchWithTimeout(url: string, init: RequestInit = {}, ms: number): Promise<Response> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), ms);
  try {
    return await fetch(url, { ...init, signal: ctrl.signal });
  } finally {
    clearTimeout(timer);
  }
}
