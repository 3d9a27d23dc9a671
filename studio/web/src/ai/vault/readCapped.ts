/** Reads a byte stream piecewise, refusing with `tooLarge` as soon as it passes `cap` bytes. */
export async function readStreamCapped(stream: ReadableStream<Uint8Array>, cap: number, tooLarge: string): Promise<Uint8Array> {
  const reader = stream.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const step = await reader.read();
    if (step.done) break;
    total += step.value.length;
    if (total > cap) {
      await reader.cancel().catch(() => undefined);
      throw new CapExceeded(tooLarge);
    }
    parts.push(step.value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export class CapExceeded extends Error {}
