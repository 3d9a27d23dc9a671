import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CsvReader, parseCsv, type CsvRecord } from './csv';
import { FileReadError, filePieces, importCsvToEngine, readCsvPieces, readCsvRows, textPieces } from './csvImport';
import { CsvTableReader, tableFromCsv } from './imports';
import type { QueryResult, Row } from '../types';

// The records of a text fed to one reader in the given pieces.
function recordsInPieces(pieces: string[]): CsvRecord[] {
  const reader = new CsvReader();
  const out: CsvRecord[] = [];
  for (const p of pieces) reader.push(p, out);
  return reader.finish(out);
}

// Every way of cutting `text` in two and in three (the second cut a few characters on).
function cuts(text: string): string[][] {
  const out: string[][] = [];
  for (let a = 0; a <= text.length; a++) {
    out.push([text.slice(0, a), text.slice(a)]);
    for (const d of [1, 2, 3]) if (a + d <= text.length) out.push([text.slice(0, a), text.slice(a, a + d), text.slice(a + d)]);
  }
  return out;
}

const plain = (rows: Row[]) => rows.map((r) => ({ ...r }));
const REPO = resolve(process.cwd(), '../..');
const sharedCases = JSON.parse(readFileSync(resolve(REPO, 'studio/testdata/csv_cases.json'), 'utf8')) as { name: string; csv: string }[];

describe('CSV read in pieces', () => {
  it.each([
    ['a quoted field with a comma, doubled quotes and line breaks', 'id,note\n1,"a, ""b""\r\nc"\n2,"x""" tail ,3\n'],
    ['CRLF rows and blank lines', 'a,b\r\n1,2\r\n\r\n , \r\n3,4\r\n'],
    ['CR rows and a quoted CR inside a field', 'h\r"a\rb"\r\rc,"d"\r'],
    ['a quoted last field without a line break', 'a,"b"'],
    ['an empty last field', 'a,b\n1,'],
  ])('%s: the same records wherever the text is cut', (_name, text) => {
    const whole = parseCsv(text);
    for (const pieces of cuts(text)) expect(recordsInPieces(pieces), JSON.stringify(pieces)).toEqual(whole);
  });

  it('gives the same records and refusals for the shared cases cut at every place', () => {
    for (const c of sharedCases) {
      let whole: CsvRecord[] | string;
      try {
        whole = parseCsv(c.csv);
      } catch (e) {
        whole = (e as Error).message;
      }
      for (const pieces of cuts(c.csv)) {
        let got: CsvRecord[] | string;
        try {
          got = recordsInPieces(pieces);
        } catch (e) {
          got = (e as Error).message;
        }
        expect(got, `${c.name} ${JSON.stringify(pieces)}`).toEqual(whole);
      }
    }
  });

  it('counts a CRLF split between pieces as one line break, inside and outside quotes', () => {
    const text = 'a,b\r\n"x\r\ny",1\r\n2,3,4\r\n';
    for (const at of [text.indexOf('\r') + 1, text.indexOf('\r', 6) + 1, text.lastIndexOf('\r') + 1]) {
      const reader = new CsvTableReader('t');
      reader.push(text.slice(0, at));
      reader.push(text.slice(at));
      expect(() => reader.finish()).toThrow('CSV line 4 has 3 values, more than the 2 columns of the header.');
    }
  });

  it('refuses a quote never closed across pieces with the line where it began', () => {
    expect(() => recordsInPieces(['id\n1\n"two\nli', 'nes, "', '" then nothing\n'])).toThrow('CSV line 3: a quoted value begins here and is never closed.');
  });

  it('decodes a file in slices: a UTF-8 character cut between slices, a byte-order mark, CRLF', async () => {
    const text = '\uFEFFnama,kota\r\n"Zoë, ""Ü""",Kraków\r\n日本,🙂\r\n';
    const bytes = new TextEncoder().encode(text);
    const file = new Blob([bytes]);
    const expected = tableFromCsv('t', await file.text());
    expect(plain(expected.rows)).toEqual([
      { nama: 'Zoë, "Ü"', kota: 'Kraków' },
      { nama: '日本', kota: '🙂' },
    ]);
    // Slices of 1 to 7 bytes cut every multi-byte character somewhere.
    for (let size = 1; size <= 7; size++) {
      const reader = new CsvTableReader('t');
      const rows = await readCsvRows(reader, filePieces(file, size));
      expect(plain(rows), `slices of ${size} bytes`).toEqual(plain(expected.rows));
      expect(reader.schema()).toEqual(expected.schema);
    }
    // Bad bytes read as U+FFFD, as the whole read gives them.
    const bad = new Blob([new Uint8Array([0x61, 0x0a, 0xc3, 0x28, 0x0a])]);
    expect(plain(await readCsvRows(new CsvTableReader('t'), filePieces(bad, 1)))).toEqual(plain(tableFromCsv('t', await bad.text()).rows));
  });

  it('gives way to the page between pieces', async () => {
    // A task that puts itself back in the queue runs between every two pieces.
    let ticks = 0;
    let on = true;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      ticks++;
      if (on) channel.port2.postMessage(null);
    };
    channel.port2.postMessage(null);
    const seen: number[] = [];
    const body = Array.from({ length: 40 }, (_, i) => `${i},x${i}`).join('\n');
    await readCsvPieces(new CsvTableReader('t'), textPieces(`id,v\n${body}\n`, 16), async (rows) => {
      seen.push(ticks);
      expect(rows.length).toBeGreaterThan(0);
      return null;
    });
    on = false;
    channel.port1.close();
    expect(seen.length).toBeGreaterThan(10);
    // Each piece's rows come after at least one more turn of the page's tasks.
    for (let i = 1; i < seen.length; i++) expect(seen[i]).toBeGreaterThan(seen[i - 1]);
  });
});

describe('CSV import into an engine', () => {
  const answer = (error?: string, rows: QueryResult['rows'] = []): QueryResult => ({ columns: [], rows, rowCount: rows.length, executionTimeMs: 0, plan: '', source: 'wasm', error });
  // An engine that takes every statement, counts the inserted rows and records what it was sent.
  function engine(refuseInsert?: (sql: string) => string | undefined) {
    const sent: string[] = [];
    let inserted = 0;
    const run = async (sql: string) => {
      sent.push(sql);
      if (sql.startsWith('INSERT')) {
        const refusal = refuseInsert?.(sql);
        if (refusal) return answer(refusal);
        inserted += sql.split('), (').length;
      }
      if (sql.startsWith('SELECT COUNT')) return sent.includes('COMMIT') ? answer(undefined, [{ n: inserted }]) : answer("Table 't' does not exist");
      return answer();
    };
    return { run, sent };
  }

  it('sends the rows of every piece in one transaction, 200 to an INSERT, and counts them', async () => {
    const body = Array.from({ length: 450 }, (_, i) => `${i},"v ${i}, quoted"`).join('\r\n');
    const { run, sent } = engine();
    const out = await importCsvToEngine(run, new CsvTableReader('t'), textPieces(`id,v\r\n${body}\r\n`, 100));
    expect(out).toEqual({ ok: true, rows: 450, replaced: null });
    expect(sent.slice(0, 4)).toEqual(['BEGIN', 'SELECT COUNT(*) AS n FROM t', 'DROP TABLE IF EXISTS t', 'SELECT COUNT(*) AS n FROM t']);
    expect(sent[4]).toBe('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)');
    const inserts = sent.filter((s) => s.startsWith('INSERT'));
    // Pieces of 100 characters give a few rows each: one INSERT per piece.
    expect(inserts.length).toBeGreaterThan(50);
    expect(inserts[0]).toMatch(/^INSERT INTO t \(id, v\) VALUES \(0, 'v 0, quoted'\)/);
    expect(sent.slice(-2)).toEqual(['COMMIT', 'SELECT COUNT(*) AS n FROM t']);
    // One large piece: INSERTs of at most 200 rows.
    const whole = engine();
    expect(await importCsvToEngine(whole.run, new CsvTableReader('t'), [`id,v\r\n${body}\r\n`])).toEqual({ ok: true, rows: 450, replaced: null });
    expect(whole.sent.filter((s) => s.startsWith('INSERT')).map((s) => s.split('), (').length)).toEqual([200, 200, 50]);
  });

  it('rolls back when the CSV is refused after rows were sent, and the CSV refusal comes first', async () => {
    const rows = Array.from({ length: 300 }, (_, i) => `${i},x`).join('\n');
    for (const tail of ['\n1,2,3\n', '\n"never closed\n']) {
      const { run, sent } = engine();
      await expect(importCsvToEngine(run, new CsvTableReader('t'), textPieces(`id,v\n${rows}${tail}`, 64))).rejects.toThrow(/^CSV line 302/);
      expect(sent.filter((s) => s.startsWith('INSERT')).length).toBeGreaterThan(0);
      expect(sent.at(-1)).toBe('ROLLBACK');
      expect(sent).not.toContain('COMMIT');
    }
    // The engine refuses an early row and a ragged row comes later: the CSV's refusal is shown,
    // as when the whole text was read before anything was sent.
    const { run, sent } = engine((sql) => (sql.includes("(5, 'x')") ? 'UNIQUE constraint failed' : undefined));
    await expect(importCsvToEngine(run, new CsvTableReader('t'), textPieces(`id,v\n${rows}\n1,2,3\n`, 64))).rejects.toThrow('CSV line 302 has 3 values');
    expect(sent.filter((s) => s === 'ROLLBACK')).toHaveLength(1);
    // Without a later CSV refusal the engine's is the outcome, and nothing is sent after it.
    const second = engine((sql) => (sql.includes("(5, 'x')") ? 'UNIQUE constraint failed' : undefined));
    expect(await importCsvToEngine(second.run, new CsvTableReader('t'), textPieces(`id,v\n${rows}\n`, 64))).toEqual({ ok: false, error: 'UNIQUE constraint failed' });
    expect(second.sent.at(-1)).toBe('ROLLBACK');
  });

  it('rolls back when the file cannot be read any more midway, and says it was the reading', async () => {
    const bytes = new TextEncoder().encode(`id,v\n${Array.from({ length: 300 }, (_, i) => `${i},x`).join('\n')}\n`);
    const real = new Blob([bytes]);
    // A file moved away after its first slices were read.
    const vanishing = {
      size: real.size,
      slice: (from: number, to: number) => ({
        arrayBuffer: () => (from >= 1024 ? Promise.reject(new Error('The file could not be read')) : real.slice(from, to).arrayBuffer()),
      }),
    } as unknown as Blob;
    const { run, sent } = engine();
    const failed = importCsvToEngine(run, new CsvTableReader('t'), filePieces(vanishing, 512));
    await expect(failed).rejects.toBeInstanceOf(FileReadError);
    await expect(failed).rejects.toThrow('The file could not be read');
    expect(sent.filter((s) => s.startsWith('INSERT')).length).toBeGreaterThan(0);
    expect(sent.at(-1)).toBe('ROLLBACK');
  });

  it('sends nothing for a CSV without a data row', async () => {
    const { run, sent } = engine();
    await expect(importCsvToEngine(run, new CsvTableReader('t'), textPieces('id,name\n\n', 3))).rejects.toThrow('CSV needs a header row and at least one data row.');
    expect(sent).toEqual([]);
  });
});
