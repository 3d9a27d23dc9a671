import { describe, expect, it } from 'vitest';
import { chunkSpans, chunkText } from './chunker';

const filler = (n: number) => 'x'.repeat(n);

describe('chunkText', () => {
  it.each([
    ['empty', '', []],
    ['blank only', ' \r\n\t ', []],
    ['short text trimmed', '  hello world  ', ['hello world']],
    ['CRLF becomes LF', 'a\r\nb\r\n', ['a\nb']],
    ['exactly the size is one chunk', filler(900), [filler(900)]],
  ])('%s', (_name, input, expected) => {
    expect(chunkText(input)).toEqual(expected);
  });

  it('cuts a long text without sentence ends at 900 with 120 overlap', () => {
    const text = Array.from({ length: 2000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    const spans = chunkSpans(text);
    expect(spans.map((s) => s.start)).toEqual([0, 780, 1560]);
    expect(spans.map((s) => s.text.length)).toEqual([900, 900, 440]);
    expect(spans[1].text).toBe(text.slice(780, 1680));
    expect(spans[2].text).toBe(text.slice(1560));
  });

  it('a sentence end past 60 % of the window cuts there, at or before it does not', () => {
    // '. ' at window position p: text is p chars, then '. ', then filler.
    const at = (p: number) => filler(p) + '. ' + filler(1500);
    const past = chunkSpans(at(541));
    expect(past[0].text).toBe(filler(541) + '.');
    expect(past[1].start).toBe(542 - 120);
    const atLimit = chunkSpans(at(540));
    expect(atLimit[0].text.length).toBe(900);
    const half = chunkSpans(at(450));
    expect(half[0].text.length).toBe(900);
  });

  it.each([
    ['full stop and blank', '. ', 'x'.repeat(700) + '.'],
    ['exclamation and line feed', '!\n', 'x'.repeat(700) + '!'],
    ['question and line feed', '?\n', 'x'.repeat(700) + '?'],
    ['blank line', '\n\n', 'x'.repeat(700)],
  ])('ends a chunk at a %s', (_name, mark, first) => {
    const chunks = chunkText(filler(700) + mark + filler(1000));
    expect(chunks[0]).toBe(first);
  });

  it('takes the last of several sentence ends in the window', () => {
    const text = filler(600) + '. ' + filler(100) + '!\n' + filler(1000);
    expect(chunkText(text)[0]).toBe(filler(600) + '. ' + filler(100) + '!');
  });

  it('drops chunks that are blank after trimming', () => {
    const text = filler(880) + ' '.repeat(1000) + 'y';
    const chunks = chunkText(text);
    expect(chunks.every((c) => c.trim().length > 0)).toBe(true);
    expect(chunks[chunks.length - 1]).toBe('y');
  });
});
