// Reads the body text of a DOCX file straight from its ZIP container. Every offset,
// length and count taken from the file is checked against the file before use, and
// inflation stops at a size cap, so a crafted file can neither read out of bounds nor
// exhaust memory.

import { CapExceeded, readStreamCapped } from './readCapped';

export const DOCX_INFLATE_CAP = 52_428_800;

const EOCD_SIGNATURE = 0x06054b50;
const CENTRAL_SIGNATURE = 0x02014b50;
const LOCAL_SIGNATURE = 0x04034b50;
const EOCD_SIZE = 22;
const EOCD_SEARCH_SPAN = 66_000;
const DOCUMENT_ENTRY = 'word/document.xml';
const W_NS = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

export const DOCX_OUTSIDE = 'Not a valid DOCX (ZIP directory points outside the file)';
export const DOCX_DAMAGED = 'Not a valid DOCX (damaged compressed data)';
export const DOCX_NO_EOCD = 'Not a valid DOCX (ZIP end-of-central-directory not found)';
export const DOCX_NO_DOCUMENT = 'word/document.xml not found inside DOCX';
export const DOCX_TOO_LARGE = 'word/document.xml is larger than 50 MB when decompressed';
export const DOCX_BAD_XML = 'Not a valid DOCX (word/document.xml is not well-formed XML)';

class DocxBytes {
  private view: DataView;
  constructor(readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  get length(): number {
    return this.bytes.length;
  }
  private check(offset: number, size: number): void {
    if (!Number.isSafeInteger(offset) || offset < 0 || offset + size > this.bytes.length) {
      throw new Error(DOCX_OUTSIDE);
    }
  }
  u16(offset: number): number {
    this.check(offset, 2);
    return this.view.getUint16(offset, true);
  }
  u32(offset: number): number {
    this.check(offset, 4);
    return this.view.getUint32(offset, true);
  }
  slice(offset: number, size: number): Uint8Array {
    this.check(offset, size);
    return this.bytes.subarray(offset, offset + size);
  }
}

interface DocumentEntry {
  method: number;
  data: Uint8Array;
}

function findEndRecord(zip: DocxBytes): number {
  const from = zip.length - EOCD_SIZE;
  const to = Math.max(0, zip.length - EOCD_SEARCH_SPAN);
  for (let p = from; p >= to; p--) {
    if (zip.u32(p) === EOCD_SIGNATURE) return p;
  }
  throw new Error(DOCX_NO_EOCD);
}

function findDocumentEntry(zip: DocxBytes): DocumentEntry {
  const eocd = findEndRecord(zip);
  const count = zip.u16(eocd + 10);
  const dirOffset = zip.u32(eocd + 16);
  if (dirOffset > eocd) throw new Error(DOCX_OUTSIDE);
  const wanted = new TextEncoder().encode(DOCUMENT_ENTRY);
  let p = dirOffset;
  // The walk ends at the entry count or where the directory ends, whichever is first.
  for (let i = 0; i < count && p + 46 <= eocd; i++) {
    if (zip.u32(p) !== CENTRAL_SIGNATURE) break;
    const method = zip.u16(p + 10);
    const compressedSize = zip.u32(p + 20);
    const nameLength = zip.u16(p + 28);
    const extraLength = zip.u16(p + 30);
    const commentLength = zip.u16(p + 32);
    const localOffset = zip.u32(p + 42);
    const name = zip.slice(p + 46, nameLength);
    if (name.length === wanted.length && name.every((b, k) => b === wanted[k])) {
      if (zip.u32(localOffset) !== LOCAL_SIGNATURE) throw new Error(DOCX_OUTSIDE);
      const localName = zip.u16(localOffset + 26);
      const localExtra = zip.u16(localOffset + 28);
      const dataStart = localOffset + 30 + localName + localExtra;
      return { method, data: zip.slice(dataStart, compressedSize) };
    }
    p += 46 + nameLength + extraLength + commentLength;
  }
  throw new Error(DOCX_NO_DOCUMENT);
}

/** Inflates raw deflate data piecewise, refusing output past the cap. */
export async function inflateRawCapped(data: Uint8Array, cap: number): Promise<Uint8Array> {
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  try {
    return await readStreamCapped(stream, cap, DOCX_TOO_LARGE);
  } catch (e) {
    if (e instanceof CapExceeded) throw e;
    throw new Error(DOCX_DAMAGED);
  }
}

function wordElements(root: Document | Element, localName: string): Element[] {
  // Filtered by hand: some DOM implementations mis-answer getElementsByTagNameNS on XML.
  return Array.from(root.getElementsByTagName('*')).filter(
    (e) => e.localName === localName && e.namespaceURI === W_NS,
  );
}

/** The document's paragraphs, non-blank ones trimmed and joined by a blank line. */
export function documentXmlText(xml: string): string {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new Error(DOCX_BAD_XML);
  const paragraphs: string[] = [];
  for (const p of wordElements(doc, 'p')) {
    const line = wordElements(p, 't').map((t) => t.textContent ?? '').join('');
    const trimmed = line.trim();
    if (trimmed) paragraphs.push(trimmed);
  }
  return paragraphs.join('\n\n');
}

export async function extractDocxText(bytes: Uint8Array, cap = DOCX_INFLATE_CAP): Promise<string> {
  const zip = new DocxBytes(bytes);
  const entry = findDocumentEntry(zip);
  let xmlBytes: Uint8Array;
  if (entry.method === 0) {
    if (entry.data.length > cap) throw new Error(DOCX_TOO_LARGE);
    xmlBytes = entry.data;
  } else if (entry.method === 8) {
    xmlBytes = await inflateRawCapped(entry.data, cap);
  } else {
    throw new Error(`Unsupported ZIP compression method ${entry.method}`);
  }
  return documentXmlText(new TextDecoder('utf-8').decode(xmlBytes));
}
