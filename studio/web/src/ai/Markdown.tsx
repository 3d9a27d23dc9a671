import { Fragment, type ReactNode } from 'react';

// One renderer for assistant, RAG and document text. It builds React elements line by
// line, so any markup inside the text stays text.

export type MarkdownLine =
  | { kind: 'bullet'; text: string }
  | { kind: 'numbered'; number: string; text: string }
  | { kind: 'break' }
  | { kind: 'paragraph'; text: string };

export type InlinePiece = { kind: 'text' | 'bold' | 'code' | 'italic'; text: string };

export function markdownLines(text: string): MarkdownLine[] {
  return text.split(/\r?\n/).map((line): MarkdownLine => {
    const bullet = /^\s*(?:•|-)\s(.*)$/.exec(line);
    if (bullet) return { kind: 'bullet', text: bullet[1] };
    const numbered = /^\s*(\d+)\.\s(.*)$/.exec(line);
    if (numbered) return { kind: 'numbered', number: numbered[1], text: numbered[2] };
    if (line.trim() === '') return { kind: 'break' };
    return { kind: 'paragraph', text: line };
  });
}

// Bold between double asterisks; code between backquotes; italics between single underscores
// that stand outside words (so snake_case names stay as typed). The italic opener is matched
// with the character before it, which is given back as text; a span is at most about 500
// characters, so a long line of stray underscores costs linear time.
const INLINE = /\*\*(.+?)\*\*|`([^`]+)`|(^|[^\p{L}\p{N}_])_([^\s_](?:.{0,500}?[^\s_])?)_(?![\p{L}\p{N}_])/gu;

/** Bold, code and italics; unclosed marks stay as typed. */
export function inlinePieces(line: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  const text = (t: string) => {
    if (t === '') return;
    const last = pieces[pieces.length - 1];
    if (last?.kind === 'text') last.text += t;
    else pieces.push({ kind: 'text', text: t });
  };
  const pattern = new RegExp(INLINE.source, INLINE.flags);
  let last = 0;
  for (let m = pattern.exec(line); m; m = pattern.exec(line)) {
    text(line.slice(last, m.index));
    if (m[1] !== undefined) pieces.push({ kind: 'bold', text: m[1] });
    else if (m[2] !== undefined) pieces.push({ kind: 'code', text: m[2] });
    else {
      text(m[3]);
      pieces.push({ kind: 'italic', text: m[4] });
    }
    last = m.index + m[0].length;
  }
  text(line.slice(last));
  return pieces;
}

function Inline({ text }: { text: string }) {
  return (
    <>
      {inlinePieces(text).map((p, i) =>
        p.kind === 'bold' ? (
          <strong key={i}>{p.text}</strong>
        ) : p.kind === 'code' ? (
          <code key={i}>{p.text}</code>
        ) : p.kind === 'italic' ? (
          // Bold and code may sit inside italics; the inner text is shorter, so this ends.
          <em key={i}>
            <Inline text={p.text} />
          </em>
        ) : (
          <Fragment key={i}>{p.text}</Fragment>
        ),
      )}
    </>
  );
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  const out: ReactNode[] = markdownLines(text).map((line, i) => {
    switch (line.kind) {
      case 'bullet':
        return (
          <div key={i} className="md-bullet">
            <span aria-hidden>• </span>
            <Inline text={line.text} />
          </div>
        );
      case 'numbered':
        return (
          <div key={i} className="md-numbered">
            <span>{line.number}. </span>
            <Inline text={line.text} />
          </div>
        );
      case 'break':
        return <br key={i} />;
      default:
        return (
          <p key={i} className="md-p">
            <Inline text={line.text} />
          </p>
        );
    }
  });
  return <div className={className ?? 'markdown'}>{out}</div>;
}
