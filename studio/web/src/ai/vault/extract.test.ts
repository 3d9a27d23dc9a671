import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { extractFileText, LEGACY_DOC, NO_TEXT, sourceTypeOf } from './extract';
import { formatPdfPages } from './pdf';

const file = (name: string, content: string | Uint8Array) => new File([content as BlobPart], name);
const stubs = {
  pdf: async () => '[Page 1] a text layer long enough to index',
  docx: async () => 'docx text long enough to index',
};

describe('extractFileText', () => {
  it.each([
    ['report.PDF', '[Page 1] a text layer long enough to index'],
    ['notes.Docx', 'docx text long enough to index'],
    ['readme.md', 'plain text read as it is, no parsing'],
    ['data.csv', 'plain text read as it is, no parsing'],
  ])('%s is read by its extension', async (name, expected) => {
    expect(await extractFileText(file(name, 'plain text read as it is, no parsing'), stubs)).toBe(expected);
  });

  it.each([
    ['legacy .doc', file('old.DOC', 'whatever is inside this binary file'), LEGACY_DOC],
    ['text under 20 characters', file('a.txt', '   short text     '), NO_TEXT],
    ['a PDF without a text layer', file('scan.pdf', 'x'), NO_TEXT],
  ])('%s is refused', async (_name, f, message) => {
    await expect(extractFileText(f, { ...stubs, pdf: async () => '' })).rejects.toThrow(message);
  });

  it('reads a real DOCX through the default extractors', async () => {
    const bytes = new Uint8Array(readFileSync(join(__dirname, 'testdata', 'deflated.docx')));
    expect(await extractFileText(file('policy.docx', bytes))).toContain('Clinic hours are 8am to 5pm.');
  });

  it.each([
    ['a.pdf', 'pdf'],
    ['a.DOCX', 'docx'],
    ['a.doc', 'txt'],
    ['a.txt', 'txt'],
  ])('%s has source type %s', (name, type) => {
    expect(sourceTypeOf(name)).toBe(type);
  });
});

describe('formatPdfPages', () => {
  it('numbers pages with text, collapses blanks and skips empty pages', () => {
    expect(formatPdfPages([['Hello', ' ', 'world\n'], [], ['  '], ['Third', 'page']])).toBe(
      '[Page 1] Hello world\n\n[Page 4] Third page',
    );
  });
});
