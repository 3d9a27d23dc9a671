// Byte-level model of LZ4 block compression, used to estimate what page compression would save
// without running a compressor in the page. It mirrors the block format's costs: a token, extra
// length bytes for long literal runs and long matches, the literals and a 2-byte offset.

const TABLE_SIZE = 65536;
const MAX_DISTANCE = 65534;
const MAX_MATCH = 255;
const MIN_MATCH = 4;

function literalCost(run: number): number {
  return 1 + (run >= 15 ? Math.ceil((run - 15) / 255) : 0) + run;
}

/** Estimated compressed size in bytes of `bytes` (0 for an empty input). */
export function lz4EstimateSize(bytes: Uint8Array): number {
  const length = bytes.length;
  if (length === 0) return 0;
  const table = new Int32Array(TABLE_SIZE).fill(-1);
  let o = 0;
  let literals = 0;
  let size = 0;
  while (o < length) {
    let match = 0;
    if (o + 4 <= length) {
      const key = (bytes[o] << 8) | bytes[o + 1];
      const t = table[key];
      table[key] = o;
      if (t >= 0 && o - t <= MAX_DISTANCE) {
        while (match < MAX_MATCH && t + match < o && o + match < length && bytes[t + match] === bytes[o + match]) {
          match += 1;
        }
      }
    }
    if (match >= MIN_MATCH) {
      size += literalCost(literals) + 2 + (match >= 19 ? Math.ceil((match - 19) / 255) : 0);
      literals = 0;
      o += match;
    } else {
      literals += 1;
      o += 1;
      if (literals === 255) {
        size += literalCost(literals);
        literals = 0;
      }
    }
  }
  if (literals > 0) size += literalCost(literals);
  return size;
}

/** Saving in percent with one decimal: (L - estimate) / L x 100; 0 for an empty input. */
export function lz4SavingPercent(originalSize: number, estimatedSize: number): number {
  if (originalSize <= 0) return 0;
  return Math.round((1000 * (originalSize - estimatedSize)) / originalSize) / 10;
}

export interface Lz4Estimate {
  originalBytes: number;
  estimatedBytes: number;
  savingPercent: number;
}

export function estimateText(text: string): Lz4Estimate {
  const bytes = new TextEncoder().encode(text);
  const estimatedBytes = lz4EstimateSize(bytes);
  return { originalBytes: bytes.length, estimatedBytes, savingPercent: lz4SavingPercent(bytes.length, estimatedBytes) };
}

/** The text that stands for the loaded tables: each table's summary line, eight times over. */
export function loadedTablesSample(tables: ReadonlyArray<{ name: string; rowCount: number; sizeBytes: number }>): string {
  let sample = '';
  for (const table of tables) {
    sample += `${table.name};rows=${table.rowCount};size=${table.sizeBytes}\n`.repeat(8);
  }
  return sample;
}
