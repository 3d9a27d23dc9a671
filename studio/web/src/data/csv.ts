// CSV text to records of fields, by the rules `quorvel import csv` shares (studio/testdata/csv_cases.json).

export interface CsvField {
  /** A quoted field's content (and any text after its closing quote, trimmed); an unquoted field as it stands. */
  text: string;
  quoted: boolean;
}

export interface CsvRecord {
  /** The line of the text where the record begins, from 1. */
  line: number;
  fields: CsvField[];
}

const QUOTE = 0x22;
const COMMA = 0x2c;
const LF = 0x0a;
const CR = 0x0d;

/** The first comma, LF or CR at or after `from`, else the text's length. */
function separatorAt(text: string, from: number): number {
  const n = text.length;
  let j = from;
  for (let c = 0; j < n && (c = text.charCodeAt(j)) !== COMMA && c !== LF && c !== CR; j++);
  return j;
}

// Where the reader stands between two pieces of text.
const enum At {
  FieldStart,
  Unquoted,
  Quoted,
  /** Just past a quote inside a quoted field: a second quote makes it one quote, else it closed. */
  QuoteSeen,
  /** Past the closing quote, up to the separator. */
  AfterQuote,
  /** Just past a CR that ended a record: an LF next belongs to it. */
  AfterCr,
}

/**
 * Splits CSV text into records, fed in pieces of any size (a piece may end anywhere: inside a
 * quoted field, between the CR and LF of a line break); the records are the same whatever the
 * cuts. A field that begins with a double quote runs to the next lone quote ("" inside is one
 * quote) and may hold commas and line breaks; anything after its closing quote up to the
 * separator is added to it, trimmed. LF, CR and CRLF end records and count as one line each;
 * records whose fields are all blank are dropped. A quote never closed is refused at the end with
 * the line where its field begins.
 */
export class CsvReader {
  private at = At.FieldStart;
  private fields: CsvField[] = [];
  /** The field being read: text of earlier pieces and of this one up to where it was cut. */
  private field = '';
  /** Text after a closing quote (trimmed when the field ends). */
  private tail = '';
  private line = 1;
  private recordLine = 1;
  private quoteLine = 1;
  /** Inside a quoted field: whether the last character read was a CR (a CRLF counts once). */
  private lastCr = false;

  /** Reads one piece; the records it completed are appended to `out`. */
  push(text: string, out: CsvRecord[] = []): CsvRecord[] {
    const n = text.length;
    let i = 0;
    while (i < n) {
      switch (this.at) {
        case At.FieldStart:
          if (this.fields.length === 0) this.recordLine = this.line;
          if (text.charCodeAt(i) === QUOTE) {
            this.at = At.Quoted;
            this.quoteLine = this.line;
            this.lastCr = false;
            i++;
          } else {
            this.at = At.Unquoted;
          }
          break;
        case At.Unquoted:
        case At.AfterQuote: {
          // Up to the separator: the field's own text, or what follows its closing quote.
          const j = separatorAt(text, i);
          if (this.at === At.Unquoted) this.field += text.slice(i, j);
          else this.tail += text.slice(i, j);
          if (j === n) return out;
          this.endField();
          i = this.separator(text.charCodeAt(j), j, out);
          break;
        }
        case At.Quoted: {
          let q = text.indexOf('"', i);
          if (q < 0) q = n;
          this.countBreaks(text, i, q);
          this.field += text.slice(i, q);
          if (q === n) return out;
          this.at = At.QuoteSeen;
          i = q + 1;
          break;
        }
        case At.QuoteSeen:
          if (text.charCodeAt(i) === QUOTE) {
            this.field += '"';
            this.lastCr = false;
            this.at = At.Quoted;
            i++;
          } else {
            this.at = At.AfterQuote;
          }
          break;
        case At.AfterCr:
          if (text.charCodeAt(i) === LF) i++;
          this.at = At.FieldStart;
          break;
      }
    }
    return out;
  }

  /** Ends the text: the record still open is completed (appended to `out`), or a quote never closed is refused. */
  finish(out: CsvRecord[] = []): CsvRecord[] {
    switch (this.at) {
      case At.Quoted:
        throw new Error(`CSV line ${this.quoteLine}: a quoted value begins here and is never closed.`);
      case At.Unquoted:
      case At.QuoteSeen:
      case At.AfterQuote:
        this.endField();
        this.endRecord(out);
        break;
      case At.FieldStart:
        // "a," ends with an empty last field.
        if (this.fields.length > 0) {
          this.fields.push({ text: '', quoted: false });
          this.endRecord(out);
        }
        break;
      case At.AfterCr:
        break;
    }
    this.at = At.FieldStart;
    return out;
  }

  // The field being read is whole: an unquoted one as read, a quoted one with the text after its
  // closing quote added, trimmed.
  private endField(): void {
    const quoted = this.at !== At.Unquoted;
    this.fields.push({ text: quoted ? this.field + this.tail.trim() : this.field, quoted });
    this.field = '';
    this.tail = '';
  }

  // The separator `c` at `j` after a field that was pushed: the next field, or the record's end.
  private separator(c: number, j: number, out: CsvRecord[]): number {
    if (c === COMMA) {
      this.at = At.FieldStart;
      return j + 1;
    }
    this.endRecord(out);
    this.line++;
    this.at = c === CR ? At.AfterCr : At.FieldStart;
    return j + 1;
  }

  private endRecord(out: CsvRecord[]): void {
    const fields = this.fields;
    this.fields = [];
    if (!fields.every((f) => f.text.trim() === '')) out.push({ line: this.recordLine, fields });
  }

  // Line breaks inside a quoted field: a CR counts, and an LF unless it follows a CR.
  private countBreaks(text: string, from: number, to: number): void {
    let cr = this.lastCr;
    for (let k = from; k < to; k++) {
      const c = text.charCodeAt(k);
      if (c === CR || (c === LF && !cr)) this.line++;
      cr = c === CR;
    }
    if (to > from) this.lastCr = cr;
  }
}

/** Splits a whole CSV text into records (see CsvReader). */
export function parseCsv(text: string): CsvRecord[] {
  const reader = new CsvReader();
  return reader.finish(reader.push(text));
}

/**
 * The value a field stands for: a quoted field's text as it is; an unquoted one trimmed, without
 * one quote character at each end when the same one wraps it.
 */
export function csvValueText(field: CsvField): string {
  if (field.quoted) return field.text;
  const v = field.text.trim();
  return v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0] ? v.slice(1, -1) : v;
}
