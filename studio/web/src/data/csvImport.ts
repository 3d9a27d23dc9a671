// A CSV file or pasted text imported piece by piece: the file is read in slices, each slice
// parsed and its rows handed on before the next is read, and the page is given way between
// slices. Memory stays near one slice and its rows (plus whatever the rows' receiver keeps), and
// no slice holds the page's main thread for long.
import type { QueryResult, Row } from '../types';
import { openEngineTable, type EngineTableWriter, type EngineWrite } from '../backend/engineTables';
import { nextTurn } from '../backend/resultHost';
import { CsvTableReader } from './imports';

/** Bytes of a file read and parsed at a time: its rows are made in a few tens of milliseconds. */
export const PIECE_BYTES = 128 * 1024;

/**
 * The text of a file in slices of `bytes` bytes, decoded as UTF-8 as Blob.text() decodes it (a
 * leading byte-order mark dropped, bad bytes as U+FFFD); a character cut between two slices
 * comes whole with the second.
 */
export async function* filePieces(file: Blob, bytes = PIECE_BYTES, onRead?: (read: number) => void): AsyncGenerator<string> {
  const decoder = new TextDecoder();
  for (let at = 0; at < file.size; at += bytes) {
    let buffer: ArrayBuffer;
    try {
      buffer = await file.slice(at, at + bytes).arrayBuffer();
    } catch (err) {
      throw new FileReadError(err instanceof Error ? err.message : String(err));
    }
    onRead?.(Math.min(file.size, at + bytes));
    const piece = decoder.decode(buffer, { stream: true });
    if (piece !== '') yield piece;
  }
  const rest = decoder.decode();
  if (rest !== '') yield rest;
}

/** The file could not be read (it was moved or changed since it was chosen, say). */
export class FileReadError extends Error {}

/** A text already held (pasted), in slices of `chars` characters. */
export function* textPieces(text: string, chars = PIECE_BYTES, onRead?: (read: number) => void): Generator<string> {
  for (let at = 0; at < text.length; at += chars) {
    onRead?.(Math.min(text.length, at + chars));
    yield text.slice(at, at + chars);
  }
}

/**
 * Feeds the pieces to the reader and its rows to `take`, as they come. `take` answers null, or a
 * refusal after which it gets no more rows; the rest is still read, as a refusal of the CSV itself
 * (which `reader.finish` throws) comes first. Answers `take`'s refusal, or null.
 */
export async function readCsvPieces(
  reader: CsvTableReader,
  pieces: AsyncIterable<string> | Iterable<string>,
  take: (rows: Row[]) => Promise<string | null>,
): Promise<string | null> {
  let refusal: string | null = null;
  const hand = async (rows: Row[]) => {
    if (refusal === null && rows.length > 0) refusal = await take(rows);
  };
  for await (const piece of pieces) {
    await hand(reader.push(piece));
    // One turn of the event loop, so input and redraws come between two pieces.
    await nextTurn();
  }
  await hand(reader.finish());
  return refusal;
}

/**
 * Imports CSV pieces into the engine that runs the page's SQL (`run` sends one statement there)
 * as the table `reader` names, replacing one of that name: one transaction, begun once the first
 * data row gave the columns their types, the rows sent as they are read. A refusal of the CSV is
 * thrown (the engine then keeps what it held); the engine's own refusal is the outcome.
 */
export async function importCsvToEngine(
  run: (sql: string) => Promise<QueryResult>,
  reader: CsvTableReader,
  pieces: AsyncIterable<string> | Iterable<string>,
): Promise<EngineWrite> {
  let writer: EngineTableWriter | null = null;
  let refusal: string | null;
  try {
    refusal = await readCsvPieces(reader, pieces, async (rows) => {
      if (writer === null) {
        const opened = await openEngineTable(run, { name: reader.name, columns: reader.columns ?? [] }, true);
        if (!opened.ok) return opened.error;
        writer = opened.writer;
      }
      return writer.add(rows);
    });
  } catch (err) {
    await (writer as EngineTableWriter | null)?.abandon();
    throw err;
  }
  if (refusal !== null) return { ok: false, error: refusal };
  // A CSV read to its end has a data row, so the table was begun.
  return (writer as EngineTableWriter | null)?.finish() ?? { ok: false, error: 'The CSV gave no rows' };
}

/** Reads CSV pieces into rows held on the page (where no engine runs the SQL). */
export async function readCsvRows(reader: CsvTableReader, pieces: AsyncIterable<string> | Iterable<string>): Promise<Row[]> {
  const rows: Row[] = [];
  await readCsvPieces(reader, pieces, async (batch) => {
    for (const row of batch) rows.push(row);
    return null;
  });
  return rows;
}
