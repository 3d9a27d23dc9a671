// Splits the text of a JSON array into its elements as the text arrives, so a result of any size
// is parsed a bounded batch at a time instead of in one JSON.parse of the whole answer.

/** Thrown when the text is not a JSON array (or ends before the array does). */
export class SplitError extends Error {}

export class JsonArraySplitter {
  private started = false;
  private ended = false;
  private depth = 0;
  private inString = false;
  private escaped = false;
  /** The element being read, as pieces of text (joined once it is whole). */
  private current: string[] = [];
  private currentHasText = false;
  /** Whether any element was read ("[]" alone may be empty). */
  private seenAny = false;
  private elements: string[] = [];
  private after = '';

  /** Feeds the next piece of text; answers the elements completed by it, each as its JSON text. */
  push(text: string): string[] {
    let i = 0;
    const n = text.length;
    if (!this.started) {
      while (i < n && isBlank(text.charCodeAt(i))) i += 1;
      if (i === n) return [];
      if (text[i] !== '[') throw new SplitError('The answer is not a JSON array');
      this.started = true;
      i += 1;
    }
    if (this.ended) {
      this.after += text.slice(i);
      return this.take();
    }
    let from = i;
    for (; i < n; i += 1) {
      const c = text.charCodeAt(i);
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (c === 0x5c) this.escaped = true;
        else if (c === 0x22) this.inString = false;
        continue;
      }
      if (c === 0x22) {
        this.inString = true;
      } else if (c === 0x7b || c === 0x5b) {
        this.depth += 1;
      } else if (c === 0x7d || c === 0x5d) {
        if (this.depth === 0) {
          if (c === 0x7d) throw new SplitError('The answer is not a JSON array');
          this.closeElement(text.slice(from, i), true);
          this.ended = true;
          this.after += text.slice(i + 1);
          return this.take();
        }
        this.depth -= 1;
      } else if (c === 0x2c && this.depth === 0) {
        this.closeElement(text.slice(from, i), false);
        from = i + 1;
      }
    }
    if (from < n) this.addPiece(text.slice(from));
    return this.take();
  }

  /** True once the closing bracket was read. */
  get done(): boolean {
    return this.ended;
  }

  /** What followed the closing bracket. */
  get rest(): string {
    return this.after;
  }

  /** Checks that the array was closed; throws SplitError when the text ended inside it. */
  finish(): void {
    if (!this.ended) throw new SplitError('The answer ended before its rows did');
  }

  private addPiece(piece: string): void {
    this.current.push(piece);
    if (!this.currentHasText && !isAllBlank(piece)) this.currentHasText = true;
  }

  private closeElement(piece: string, last: boolean): void {
    this.addPiece(piece);
    const text = this.current.join('');
    this.current = [];
    const empty = !this.currentHasText;
    this.currentHasText = false;
    // "[]" has no element; "[1,]" and "[,1]" are not JSON.
    if (empty) {
      if (last && !this.seenAny) return;
      throw new SplitError('The answer is not a JSON array');
    }
    this.seenAny = true;
    this.elements.push(text);
  }

  private take(): string[] {
    const out = this.elements;
    this.elements = [];
    return out;
  }
}

function isBlank(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

function isAllBlank(text: string): boolean {
  for (let i = 0; i < text.length; i += 1) if (!isBlank(text.charCodeAt(i))) return false;
  return true;
}

/** Parses element texts in one go: "[" + texts + "]" costs one JSON.parse per batch. */
export function parseElements(texts: readonly string[]): unknown[] {
  if (texts.length === 0) return [];
  return JSON.parse(`[${texts.join(',')}]`) as unknown[];
}
