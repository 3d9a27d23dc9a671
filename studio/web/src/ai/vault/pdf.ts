// PDF text for the vault. The library and its worker load on first use, the worker only
// from the asset shipped with the page, and the document is parsed without eval.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

type PdfLib = typeof import('pdfjs-dist');
let loading: Promise<PdfLib> | null = null;

function loadPdfLib(): Promise<PdfLib> {
  loading ??= import('pdfjs-dist').then((lib) => {
    lib.GlobalWorkerOptions.workerSrc = workerUrl;
    return lib;
  });
  return loading;
}

/** "[Page n] text" for every page with text, white space collapsed, pages a blank line apart. */
export function formatPdfPages(pages: string[][]): string {
  return pages
    .map((items, i) => ({ n: i + 1, text: items.join(' ').replace(/\s+/g, ' ').trim() }))
    .filter((p) => p.text !== '')
    .map((p) => `[Page ${p.n}] ${p.text}`)
    .join('\n\n');
}

export async function extractPdfText(bytes: Uint8Array): Promise<string> {
  const lib = await loadPdfLib();
  // This release no longer compiles font programs with eval; the flag is still passed so
  // that no release of the library can take that path for the vault.
  const params = { data: bytes, isEvalSupported: false, disableFontFace: true, useWorkerFetch: false, enableXfa: false };
  const task = lib.getDocument(params as Parameters<PdfLib['getDocument']>[0]);
  const doc = await task.promise;
  try {
    const pages: string[][] = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      pages.push(content.items.map((item) => ('str' in item ? item.str : '')));
    }
    return formatPdfPages(pages);
  } finally {
    await task.destroy();
  }
}
