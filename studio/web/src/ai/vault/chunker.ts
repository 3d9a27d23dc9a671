// Cuts document text into overlapping chunks for embedding, preferring to end a chunk
// at a sentence end when one lies late enough in the window.

export const CHUNK_SIZE = 900;
export const CHUNK_OVERLAP = 120;

const SENTENCE_ENDS = ['. ', '!\n', '?\n', '\n\n'];

export interface ChunkSpan {
  /** Offset of the window's start in the normalised text. */
  start: number;
  text: string;
}

export function chunkSpans(input: string, size = CHUNK_SIZE, overlap = CHUNK_OVERLAP): ChunkSpan[] {
  const text = input.replace(/\r\n/g, '\n').trim();
  if (text.length === 0) return [];
  if (text.length <= size) return [{ start: 0, text }];
  const spans: ChunkSpan[] = [];
  let start = 0;
  for (;;) {
    let end = Math.min(start + size, text.length);
    if (end < text.length) {
      const window = text.slice(start, end);
      const p = Math.max(...SENTENCE_ENDS.map((mark) => window.lastIndexOf(mark)));
      if (p > size * 0.6) end = start + p + 1;
    }
    const piece = text.slice(start, end).trim();
    if (piece.length > 0) spans.push({ start, text: piece });
    if (end >= text.length) break;
    start = Math.max(end - overlap, start + 1);
  }
  return spans;
}

export function chunkText(input: string, size = CHUNK_SIZE, overlap = CHUNK_OVERLAP): string[] {
  return chunkSpans(input, size, overlap).map((s) => s.text);
}
