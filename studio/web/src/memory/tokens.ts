// Tokens of the memory engine and the TF-IDF fallback: lower case, anything that is not a
// letter, a number or white space as a blank, one-character tokens dropped.

export function tokenize(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, ' ')
    .split(/\s+/u)
    .filter((t) => [...t].length > 1);
}

/** Token counts in first-seen order. */
export function termCounts(tokens: string[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const t of tokens) m.set(t, (m.get(t) ?? 0) + 1);
  return m;
}
