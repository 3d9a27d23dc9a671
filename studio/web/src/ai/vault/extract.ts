// Reduces an uploaded file to text by its name: PDF, DOCX, refused legacy .doc, or text.
import { extractDocxText } from './docx';
import { extractPdfText } from './pdf';

export type FileSourceType = 'pdf' | 'docx' | 'txt';

export const LEGACY_DOC = 'Legacy binary .doc is not supported — please convert to .docx or PDF';
export const NO_TEXT = 'No extractable text found (image-only/scanned PDF needs OCR)';

export interface UploadedFile {
  name: string;
  arrayBuffer(): Promise<ArrayBuffer>;
  text(): Promise<string>;
}

export interface Extractors {
  pdf: (bytes: Uint8Array) => Promise<string>;
  docx: (bytes: Uint8Array) => Promise<string>;
}

const defaultExtractors: Extractors = {
  pdf: (bytes) => extractPdfText(bytes),
  docx: (bytes) => extractDocxText(bytes),
};

export function sourceTypeOf(name: string): FileSourceType {
  const lower = name.toLowerCase();
  if (lower.endsWith('.pdf')) return 'pdf';
  if (lower.endsWith('.docx')) return 'docx';
  return 'txt';
}

/** The file's text, at least 20 characters of it after trimming. */
export async function extractFileText(file: UploadedFile, extractors: Extractors = defaultExtractors): Promise<string> {
  const kind = sourceTypeOf(file.name);
  if (kind === 'txt' && file.name.toLowerCase().endsWith('.doc')) throw new Error(LEGACY_DOC);
  const text = kind === 'txt' ? await file.text() : await extractors[kind](new Uint8Array(await file.arrayBuffer()));
  if (text.trim().length < 20) throw new Error(NO_TEXT);
  return text;
}
