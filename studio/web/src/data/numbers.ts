// One number reader for CSV cells, demo INSERT values and demo conditions: plain decimal
// forms only, so "0x1A", "0b11", "Infinity" and "" stay text.

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

export function readNumber(text: string): number | null {
  if (!DECIMAL.test(text)) return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** True when the text is exactly how the number it denotes prints ("5", "2.5"; not "5.0" or "05"). */
export function isCanonicalNumber(text: string): boolean {
  const n = readNumber(text);
  return n !== null && String(n) === text;
}

/** Digit grouping with "," whatever the page's locale. */
export function groupDigits(n: number): string {
  const neg = n < 0;
  const [int, frac] = String(Math.abs(n)).split('.');
  const grouped = int.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return (neg ? '-' : '') + grouped + (frac !== undefined ? `.${frac}` : '');
}

/** Rounds half away from zero at `digits` decimals. */
export function round(n: number, digits: number): number {
  const f = 10 ** digits;
  return (Math.sign(n) * Math.round(Math.abs(n) * f)) / f;
}

/** A count with its noun: "1 row", "0 rows", "12,500 rows" (digits grouped as groupDigits does). */
export function countOf(n: number, singular: string, plural = `${singular}s`): string {
  return `${groupDigits(n)} ${n === 1 ? singular : plural}`;
}

/** A file's size as the toasts say it: bytes under 1 KB ("97 bytes"), else whole KB ("2,539 KB"). */
export function sizeText(bytes: number): string {
  return bytes < 1024 ? countOf(bytes, 'byte') : `${groupDigits(Math.round(bytes / 1024))} KB`;
}
