import { describe, expect, it } from 'vitest';
import { estimateText, loadedTablesSample, lz4EstimateSize, lz4SavingPercent } from './lz4Estimate';

const ascii = (text: string) => new TextEncoder().encode(text);
const sequence = (length: number, at: (i: number) => number) => Uint8Array.from({ length }, (_, i) => at(i));
const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
};
// A block whose two-byte pairs never repeat, then one odd byte, then the block again: one
// literal run of (n + 1) and then one match of n bytes (the end of input stops it).
const blockTwice = (n: number) => concat(sequence(n, (i) => i), Uint8Array.of(200), sequence(n, (i) => i));
// Pattern, zeros up to `distance`, pattern again: the only candidate for a match lies `distance` back.
const patternAt = (distance: number) =>
  concat(Uint8Array.of(1, 2, 3, 4, 5), new Uint8Array(distance - 5), Uint8Array.of(1, 2, 3, 4, 5));

describe('lz4EstimateSize', () => {
  it.each([
    ['empty input', new Uint8Array(0), 0],
    ['10 distinct bytes: token and literals', sequence(10, (i) => i), 11],
    ['15 distinct bytes: still no length byte', sequence(15, (i) => i), 16],
    ['16 distinct bytes: one length byte', sequence(16, (i) => i), 18],
    ['255 literals flush at once', sequence(255, (i) => i), 257],
    ['256 literals: a flushed run and a pending one', sequence(256, (i) => i), 259],
    ['1000 zero bytes never match the byte before', new Uint8Array(1000), 1008],
    ['100 repeats of a 4-byte pattern', sequence(400, (i) => i % 4), 301],
    ['8 repeats of a 48-byte line', sequence(384, (i) => i % 48), 77],
    ['a match of exactly 4 bytes', ascii('abcdXabcd'), 8],
    ['a match of 18 bytes needs no extra byte', blockTwice(18), 1 + 1 + 19 + 2],
    ['a match of 19 bytes still needs none', blockTwice(19), 1 + 1 + 20 + 2],
    ['a match of 20 bytes needs one', blockTwice(20), 1 + 1 + 21 + 2 + 1],
    // 255 literals flushed (257), then 1 literal + a match capped at 255 (1+1+2+1), then a 5-byte match (3).
    ['a match stops at the 255-byte cap', sequence(516, (i) => i % 256), 257 + 5 + 3],
    // 65534 literals: 256 flushed runs of 255 (256 x 257) and 254 pending before the match (1+1+254+2).
    ['a match 65534 bytes back is taken', patternAt(65534), 256 * 257 + 258],
    // 65540 literals: 257 flushed runs of 255 and 5 pending.
    ['a match 65535 bytes back is not', patternAt(65535), 257 * 257 + 6],
    // 12 literals + an 8-byte match (15); then the pair "cd" finds the middle copy (position 8), not
    // the one inside the match, so Q and c stay literals before a 5-byte match "defgh" (5).
    ['positions inside a match are not recorded', ascii('abcdefghcdXYabcdefghQcdefgh'), 20],
  ])('%s', (_name, input, expected) => {
    expect(lz4EstimateSize(input)).toBe(expected);
  });
});

describe('lz4SavingPercent', () => {
  it.each([
    [0, 0, 0],
    [9, 8, 11.1],
    [400, 301, 24.8], // 24.75 rounds up
    [1000, 1008, -0.8],
    [16, 18, -12.5],
    [3, 1, 66.7],
  ])('%i bytes estimated at %i save %d%%', (original, estimated, saving) => {
    expect(lz4SavingPercent(original, estimated)).toBe(saving);
  });
});

describe('loaded tables sample', () => {
  it('repeats each table line eight times', () => {
    const text = loadedTablesSample([
      { name: 'a', rowCount: 1, sizeBytes: 2 },
      { name: 'b', rowCount: 30, sizeBytes: 4096 },
    ]);
    expect(text).toBe('a;rows=1;size=2\n'.repeat(8) + 'b;rows=30;size=4096\n'.repeat(8));
  });

  it.each([
    // 16 literals and one length byte (18) + 2, then six more 16-byte matches at 3 bytes each.
    [{ name: 't', rowCount: 1, sizeBytes: 2 }, 128, 38, 70.3],
    // UTF-8: the line is 17 bytes; "=0" repeats inside it but only for two bytes.
    [{ name: 'é', rowCount: 0, sizeBytes: 0 }, 136, 39, 71.3],
  ])('estimates the sample of %o', (table, bytes, estimated, saving) => {
    expect(estimateText(loadedTablesSample([table]))).toEqual({
      originalBytes: bytes,
      estimatedBytes: estimated,
      savingPercent: saving,
    });
  });
});
