// Fixed-seed hash embedding for demo vectors and demo queries: no model, no state.

export const DIM = 384;

function fnv1a32(text: string): number {
  let h = 2166136261 | 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h;
}

export function demoHashEmbed(text: string): number[] {
  const words = text.toLowerCase().match(/\b[a-z0-9_-]{2,}\b/g);
  const tokens = words && words.length > 0 ? words : [text.toLowerCase()];
  const v = new Array<number>(DIM).fill(0);
  const norm = Math.sqrt(tokens.length);
  for (const token of tokens) {
    const h = fnv1a32(token);
    const weight = Math.min(Math.max(token.length / 3.5, 1), 3.5);
    for (let e = 0; e < 8; e++) {
      // JS % keeps the sign of h; the slot is its absolute value.
      const slot = Math.abs((h + 47 * e) % DIM);
      const sign = (h >> (3 * e)) & 1 ? 1 : -1;
      v[slot] += (sign * weight) / norm;
    }
  }
  let len = 0;
  for (const x of v) len += x * x;
  len = Math.sqrt(len) || 1;
  return v.map((x) => Math.round((x / len) * 10000) / 10000);
}
