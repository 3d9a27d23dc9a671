// @vitest-environment happy-dom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  DOCX_DAMAGED,
  DOCX_NO_DOCUMENT,
  DOCX_NO_EOCD,
  DOCX_OUTSIDE,
  DOCX_TOO_LARGE,
  extractDocxText,
} from './docx';

const fixture = (name: string) => new Uint8Array(readFileSync(join(__dirname, 'testdata', name)));
const EXPECTED = 'Clinic hours are 8am to 5pm.\n\nPatients <b>must</b> bring an ID card.\n\nDoktor bertugas: Dr. Aminah.';

// Offsets inside the fixtures, found the way a reader of the format would.
function layout(bytes: Uint8Array) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let eocd = bytes.length - 22;
  while (view.getUint32(eocd, true) !== 0x06054b50) eocd--;
  const name = new TextEncoder().encode('word/document.xml');
  const find = (from: number) => {
    for (let i = from; i < bytes.length; i++) if (name.every((b, k) => bytes[i + k] === b)) return i;
    throw new Error('fixture without document.xml');
  };
  const local = find(0) - 30;
  const central = find(local + 31) - 46;
  const dataStart = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
  return { view, eocd, central, local, dataStart };
}

function damaged(name: string, change: (l: ReturnType<typeof layout>, bytes: Uint8Array) => Uint8Array | void) {
  const bytes = fixture(name).slice();
  return change(layout(bytes), bytes) ?? bytes;
}

describe('extractDocxText', () => {
  it.each(['stored.docx', 'deflated.docx'])('reads %s written by an independent ZIP writer', async (name) => {
    expect(await extractDocxText(fixture(name))).toBe(EXPECTED);
  });

  it('a directory count past the directory still reads: the walk stops at its end', async () => {
    const bytes = damaged('deflated.docx', (l) => l.view.setUint16(l.eocd + 10, 0xffff, true));
    expect(await extractDocxText(bytes)).toBe(EXPECTED);
  });

  it.each<[string, string, (l: ReturnType<typeof layout>, b: Uint8Array) => Uint8Array | void]>([
    ['no end record', DOCX_NO_EOCD, (l, b) => b.subarray(0, l.eocd)],
    ['end record signature wiped', DOCX_NO_EOCD, (l) => l.view.setUint32(l.eocd, 0, true)],
    ['too short to hold an end record', DOCX_NO_EOCD, (_l, b) => b.subarray(0, 10)],
    ['directory offset beyond the file', DOCX_OUTSIDE, (l) => l.view.setUint32(l.eocd + 16, 0x7fffffff, true)],
    ['local header offset beyond the file', DOCX_OUTSIDE, (l) => l.view.setUint32(l.central + 42, 0xfffffff0, true)],
    ['compressed size beyond the file', DOCX_OUTSIDE, (l) => l.view.setUint32(l.central + 20, 0xfffffff0, true)],
    ['name length beyond the file', DOCX_OUTSIDE, (l) => l.view.setUint16(l.central + 28, 0xffff, true)],
    ['local name length beyond the file', DOCX_OUTSIDE, (l) => l.view.setUint16(l.local + 26, 0xffff, true)],
    ['entry count zero', DOCX_NO_DOCUMENT, (l) => l.view.setUint16(l.eocd + 10, 0, true)],
    ['document renamed', DOCX_NO_DOCUMENT, (l, b) => { b[l.central + 46] = 'W'.charCodeAt(0); }],
    ['unsupported method', 'Unsupported ZIP compression method 12', (l) => l.view.setUint16(l.central + 10, 12, true)],
    ['damaged deflate data', DOCX_DAMAGED, (l, b) => { b.fill(0xff, l.dataStart, l.dataStart + 8); }],
  ])('%s gives its text', async (_name, message, change) => {
    await expect(extractDocxText(damaged('deflated.docx', change))).rejects.toThrow(message);
  });

  it.each(['stored.docx', 'deflated.docx'])('%s over a small cap is refused', async (name) => {
    await expect(extractDocxText(fixture(name), 100)).rejects.toThrow(DOCX_TOO_LARGE);
  });

  it('a real-size bomb stops at the 50 MB cap', async () => {
    await expect(extractDocxText(fixture('bomb.docx'))).rejects.toThrow(DOCX_TOO_LARGE);
  });
});
