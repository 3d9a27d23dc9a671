// CSV text to rows of fields.

/**
 * Splits CSV text into rows of raw fields. A field that begins with a double quote runs to
 * the next lone quote ("" inside is one quote); LF, CR and CRLF end rows; a row that is one
 * empty field and rows whose fields are all blank are dropped.
 */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let i = 0;
  const n = text.length;
  const endRow = () => {
    row.push(field);
    field = '';
    if (!(row.length === 1 && row[0] === '') && !row.every((f) => f.trim() === '')) rows.push(row);
    row = [];
  };
  while (i < n) {
    const ch = text[i];
    if (ch === '"' && field === '') {
      // Quoted field: runs to the next quote that is not doubled.
      i++;
      let quoted = '';
      while (i < n) {
        if (text[i] === '"') {
          if (text[i + 1] === '"') {
            quoted += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        quoted += text[i++];
      }
      field = quoted;
      // Anything after the closing quote up to the separator stays part of the field.
      while (i < n && text[i] !== ',' && text[i] !== '\n' && text[i] !== '\r') field += text[i++];
      continue;
    }
    if (ch === ',') {
      row.push(field);
      field = '';
      i++;
    } else if (ch === '\n') {
      endRow();
      i++;
    } else if (ch === '\r') {
      endRow();
      i += text[i + 1] === '\n' ? 2 : 1;
    } else {
      field += ch;
      i++;
    }
  }
  if (field !== '' || row.length > 0) endRow();
  return rows;
}
