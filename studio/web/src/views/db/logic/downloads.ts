// What the page says once it has handed a file of rows to the browser or the window: where it
// went, and, from an encrypted database, that the file itself is not encrypted.
import { sizeText } from '../../../data/numbers';
import { downloadPlace } from '../../../data/operations';

/** Said of every file written out of an encrypted database (the window saves those owner-only). */
export const PLAIN_FILE_NOTE =
  'The database is encrypted, but this file is not: its rows are plain text to anyone who can read it. The window saved it readable by you only (mode 0600).';

/** The closing sentences of a download's toast: where it went, and the plain-text note when due. */
export function savedWhere(desktop: boolean, encrypted: boolean): string {
  return encrypted ? `${downloadPlace(desktop)} ${PLAIN_FILE_NOTE}` : downloadPlace(desktop);
}

/** "Download JSON" of a result: the file, its size and where it went. */
export function resultDownloadToast(file: string, bytes: number, desktop: boolean, encrypted: boolean): string {
  return `Saved the result as JSON file ${file} (${sizeText(bytes)}). ${savedWhere(desktop, encrypted)}`;
}
