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

/**
 * Splits CSV text into records. A field that begins with a double quote runs to the next lone
 * quote ("" inside is one quote) and may hold commas and line breaks; anything after its closing
 * quote up to the separator is added to it, trimmed. LF, CR and CRLF end records and count as one
 * line each; records whose fields are all blank are dropped. A quote never closed is refused with
 * the line where its field begins.
 */
export function parseCsv(text: string): CsvRecord[] {
  const records: CsvRecord[] = [];
  let fields: CsvField[] = [];
  let field = '';
  let line = 1;
  let recordLine = 1;
  let i = 0;
  const n = text.length;
  // Line breaks from `from` up to `to`, a CRLF counted once.
  const countBreaks = (from: number, to: number) => {
    for (let k = from; k < to; k++) {
      const c = text[k];
      if (c === '\r' || (c === '\n' && text[k - 1] !== '\r')) line++;
    }
  };
  const endRecord = () => {
    fields.push({ text: field, quoted: false });
    field = '';
    if (!fields.every((f) => f.text.trim() === '')) records.push({ line: recordLine, fields });
    fields = [];
  };
  let atFieldStart = true;
  while (i < n) {
    if (atFieldStart && fields.length === 0) recordLine = line;
    const ch = text[i];
    if (ch === '"' && atFieldStart) {
      const quoteLine = line;
      let j = i + 1;
      let content = '';
      let closed = false;
      while (j < n) {
        const q = text.indexOf('"', j);
        if (q < 0) break;
        content += text.slice(j, q);
        if (text[q + 1] === '"') {
          content += '"';
          j = q + 2;
          continue;
        }
        j = q + 1;
        closed = true;
        break;
      }
      if (!closed) throw new Error(`CSV line ${quoteLine}: a quoted value begins here and is never closed.`);
      countBreaks(i, j);
      let after = j;
      while (after < n && text[after] !== ',' && text[after] !== '\n' && text[after] !== '\r') after++;
      const value = content + text.slice(j, after).trim();
      i = after;
      if (i < n && text[i] === ',') {
        fields.push({ text: value, quoted: true });
        i++;
        atFieldStart = true;
      } else {
        // The record ends here (a line break or the end of the text).
        fields.push({ text: value, quoted: true });
        if (!fields.every((f) => f.text.trim() === '')) records.push({ line: recordLine, fields });
        fields = [];
        field = '';
        if (i < n) {
          i += text[i] === '\r' && text[i + 1] === '\n' ? 2 : 1;
          line++;
        }
        atFieldStart = true;
        continue;
      }
      continue;
    }
    atFieldStart = false;
    if (ch === ',') {
      fields.push({ text: field, quoted: false });
      field = '';
      atFieldStart = true;
      i++;
    } else if (ch === '\n' || ch === '\r') {
      endRecord();
      i += ch === '\r' && text[i + 1] === '\n' ? 2 : 1;
      line++;
      atFieldStart = true;
    } else {
      field += ch;
      i++;
    }
  }
  if (field !== '' || fields.length > 0 || !atFieldStart) endRecord();
  return records;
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
