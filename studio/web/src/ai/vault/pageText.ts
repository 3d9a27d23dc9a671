// Web pages for the vault: fetched through a CORS proxy, read with a size cap, and
// reduced to text by parsing them as a detached document that is never shown or run.

import { readStreamCapped } from './readCapped';

export const PAGE_BYTE_CAP = 5_242_880;
export const PAGE_TOO_LARGE = 'Page is larger than 5 MB';
export const PAGE_NO_TEXT = 'Page has no readable text body';
export const PAGE_FETCH_TIMEOUT_MS = 15_000;

export const CORS_PROXY_BASE = 'https://api.allorigins.win/raw?url=';
export const CORS_PROXY_HOST = new URL(CORS_PROXY_BASE).host;

export function proxiedPageUrl(address: string): string {
  return CORS_PROXY_BASE + encodeURIComponent(address);
}

const REMOVED = ['script', 'style', 'noscript', 'nav', 'footer', 'header'];

/** The readable body text of an HTML page, white space collapsed. */
export function extractPageText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const tag of REMOVED) {
    for (const el of Array.from(doc.getElementsByTagName(tag))) el.remove();
  }
  const text = (doc.body?.textContent ?? '').replace(/\s+/g, ' ').trim();
  if (text.length < 40) throw new Error(PAGE_NO_TEXT);
  return text;
}

/** Reads a response body piecewise and refuses one past the cap. */
export async function readBodyCapped(response: Response, cap = PAGE_BYTE_CAP): Promise<string> {
  if (!response.body) return '';
  return new TextDecoder('utf-8').decode(await readStreamCapped(response.body, cap, PAGE_TOO_LARGE));
}

/** The page name: the typed title, else the address without its scheme up to the first slash. */
export function pageName(title: string, address: string): string {
  if (title.trim()) return title.trim();
  return address.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split('/')[0];
}

export async function fetchPageText(address: string, fetchImpl: typeof fetch = fetch, cap = PAGE_BYTE_CAP): Promise<string> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PAGE_FETCH_TIMEOUT_MS);
  try {
    const response = await fetchImpl(proxiedPageUrl(address), { signal: controller.signal });
    if (!response.ok) throw new Error(`HTTP ${response.status} fetching URL`);
    return extractPageText(await readBodyCapped(response, cap));
  } finally {
    clearTimeout(timer);
  }
}
