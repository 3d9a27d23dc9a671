import { describe, expect, it } from 'vitest';
import { parseCsv } from './csv';
import { tableFromCsv } from './imports';
import { isCanonicalNumber, readNumber, groupDigits } from './numbers';

describe('parseCsv', () => {
  const texts = (text: string) => parseCsv(text).map((r) => r.fields.map((f) => f.text));
  it.each([
    ['quoted comma, doubled quote and line break stay in one field', 'a,b\n"x, ""y""\nz",2\n', [['a', 'b'], ['x, "y"\nz', '2']]],
    ['LF rows', 'a,b\n1,2\n', [['a', 'b'], ['1', '2']]],
    ['CR rows', 'a,b\r1,2\r', [['a', 'b'], ['1', '2']]],
    ['CRLF rows', 'a,b\r\n1,2\r\n', [['a', 'b'], ['1', '2']]],
    ['no final line break', 'a,b\n1,2', [['a', 'b'], ['1', '2']]],
    ['empty lines and all-blank rows dropped', 'a,b\n\n , \n1,2\n\r\n', [['a', 'b'], ['1', '2']]],
    ['empty fields kept inside a row', 'a,,c\n', [['a', '', 'c']]],
    ['a doubled quote at the end of a quoted field', '"say ""hi"""\n', [['say "hi"']]],
    ['text after a closing quote joins the field, trimmed', '"Bun"s ,"a" \n', [['Buns', 'a']]],
    ['a quote inside an unquoted field is text', 'said "hi",x\n', [['said "hi"', 'x']]],
    ['a quoted last field without a line break', 'a,"b"', [['a', 'b']]],
  ])('%s', (_name, text, rows) => {
    expect(texts(text)).toEqual(rows);
  });

  it('marks quoted fields and numbers records by the line they begin on', () => {
    const records = parseCsv('h\r\n"a\r\nb"\n\n\rc,"d"\n');
    expect(records.map((r) => r.line)).toEqual([1, 2, 6]);
    expect(records[2].fields).toEqual([
      { text: 'c', quoted: false },
      { text: 'd', quoted: true },
    ]);
  });

  it.each([
    ['id\n"open', 2],
    ['id\n1\n"two\nlines, "" then nothing\n', 3],
    ['"', 1],
  ])('refuses the unclosed quote in %j, naming line %d', (text, line) => {
    expect(() => parseCsv(text)).toThrow(`CSV line ${line}: a quoted value begins here and is never closed.`);
  });
});

describe('number reader', () => {
  it.each([
    ['42', 42],
    ['-3.5', -3.5],
    ['.5', 0.5],
    ['1e3', 1000],
    ['+7', 7],
    ['0x1A', null],
    ['0b11', null],
    ['Infinity', null],
    ['NaN', null],
    ['', null],
    ['1,000', null],
    ['1e999', null],
  ])('%j reads as %j', (text, value) => {
    expect(readNumber(text)).toBe(value);
  });

  it.each([
    ['5', true],
    ['2.5', true],
    ['5.0', false],
    ['05', false],
    ['-1', true],
    ['1e3', false],
  ])('%j canonical: %j', (text, canonical) => {
    expect(isCanonicalNumber(text)).toBe(canonical);
  });

  it('groups digits with commas', () => {
    expect([groupDigits(0), groupDigits(999), groupDigits(1000), groupDigits(1234567), groupDigits(-1234.5)]).toEqual([
      '0',
      '999',
      '1,000',
      '1,234,567',
      '-1,234.5',
    ]);
  });
});

describe('tableFromCsv', () => {
  it('cleans headers and values and types columns from the first data row', () => {
    const t = tableFromCsv('My Data', '"First Name",__x, Score ,\'Ratio\'\n \'Ann\' ,0x1A,10,0.5\nBob,,11\n');
    expect(t.schema.name).toBe('my_data');
    expect(t.schema.columns.map((c) => [c.name, c.type, c.primaryKey, c.indexed, c.nullable])).toEqual([
      ['first_name', 'TEXT', true, true, true],
      ['_x', 'TEXT', false, false, true],
      ['score', 'INTEGER', false, false, true],
      ['ratio', 'REAL', false, false, true],
    ]);
    expect(t.rows.map((r) => ({ ...r }))).toEqual([
      { first_name: 'Ann', _x: '0x1A', score: 10, ratio: 0.5 },
      { first_name: 'Bob', _x: '', score: 11, ratio: '' },
    ]);
    expect(t.schema.rowCount).toBe(2);
    expect(t.schema.sizeBytes).toBe(4096);
    expect(t.schema.description).toBe("Imported CSV 'my_data' (2 rows)");
  });

  it('sizes big imports at 96 bytes a row', () => {
    const body = Array.from({ length: 100 }, (_, i) => `${i}`).join('\n');
    expect(tableFromCsv('t', `id\n${body}`).schema.sizeBytes).toBe(9600);
  });

  it.each([[''], ['only,a,header\n'], ['\n\n']])('refuses %j without a data row', (text) => {
    expect(() => tableFromCsv('t', text)).toThrow('CSV needs a header row and at least one data row.');
  });

  it('keeps "__proto__" and "constructor" as ordinary column names', () => {
    const t = tableFromCsv('t', '__proto__,constructor\n1,2\n');
    expect(t.schema.columns.map((c) => c.name)).toEqual(['_proto_', 'constructor']);
    const raw = tableFromCsv('t', 'a\n1\n');
    expect(Object.getPrototypeOf(raw.rows[0])).toBeNull();
  });
});
