// Text meant to be pasted elsewhere (a shell, a CSV reader, source code) carries names that may
// come from imported files, so each writer quotes them for its destination.

const SHELL_PLAIN = /^[A-Za-z0-9_.\-:/]+$/;

/**
 * A word for a POSIX shell: as it is when it holds only letters, digits, "_", ".", "-", ":" and
 * "/", else single-quoted with each inner ' written '\''. A leading "-" gets "./" in front so the
 * tool cannot read the name as an option.
 */
export function shellWord(word: string): string {
  const safe = word.startsWith('-') ? `./${word}` : word;
  if (SHELL_PLAIN.test(safe)) return safe;
  return `'${safe.replace(/'/g, `'\\''`)}'`;
}

/** The checkpoint and vacuum lines; an encrypted file's ask for its passphrase (the tool prompts). */
export function maintenanceCommands(db: string, encrypted = false): string {
  const name = shellWord(db);
  const password = encrypted ? ' --password' : '';
  return `quorvel ${name} --checkpoint${password}\nquorvel ${name} --vacuum${password}`;
}

/** One CSV field as RFC 4180 writes it: quoted when it holds a comma, a quote, CR or LF. */
export function csvField(value: string): string {
  return /[",\r\n]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

export function csvRecord(fields: readonly string[]): string {
  return fields.map(csvField).join(',');
}

/** A JavaScript (and JSON) string literal. */
export function jsString(text: string): string {
  // JSON leaves U+2028/U+2029 bare, which older script parsers take as line ends.
  return JSON.stringify(text).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

/** A C++ string literal; control bytes as three-digit octal escapes, which never swallow a following digit. */
export function cppString(text: string): string {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0)!;
    if (ch === '\\' || ch === '"') out += `\\${ch}`;
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (code < 0x20 || code === 0x7f) out += `\\${code.toString(8).padStart(3, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}
