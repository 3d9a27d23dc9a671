import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { inlinePieces, Markdown, markdownLines } from './Markdown';

describe('markdownLines', () => {
  it('sorts each line by its start', () => {
    expect(markdownLines('• one\n- two\n-three\n12. twelve\n3.no\n\nplain')).toEqual([
      { kind: 'bullet', text: 'one' },
      { kind: 'bullet', text: 'two' },
      { kind: 'paragraph', text: '-three' },
      { kind: 'numbered', number: '12', text: 'twelve' },
      { kind: 'paragraph', text: '3.no' },
      { kind: 'break' },
      { kind: 'paragraph', text: 'plain' },
    ]);
  });
});

describe('inlinePieces', () => {
  it.each([
    ['a **b** c', [{ kind: 'text', text: 'a ' }, { kind: 'bold', text: 'b' }, { kind: 'text', text: ' c' }]],
    ['run `x < 1`', [{ kind: 'text', text: 'run ' }, { kind: 'code', text: 'x < 1' }]],
    ['**unclosed', [{ kind: 'text', text: '**unclosed' }]],
    ['', []],
    ['_This answer was composed only from retrieved records._', [{ kind: 'italic', text: 'This answer was composed only from retrieved records.' }]],
    ['see _the note_, then', [{ kind: 'text', text: 'see ' }, { kind: 'italic', text: 'the note' }, { kind: 'text', text: ', then' }]],
    ['(_x_)', [{ kind: 'text', text: '(' }, { kind: 'italic', text: 'x' }, { kind: 'text', text: ')' }]],
    ['_failed: ERR_NAME_NOT_RESOLVED_', [{ kind: 'italic', text: 'failed: ERR_NAME_NOT_RESOLVED' }]],
    ['table sys_learned_memories and quorvel_ai_engine_settings_v1', [{ kind: 'text', text: 'table sys_learned_memories and quorvel_ai_engine_settings_v1' }]],
    ['a_b_ c', [{ kind: 'text', text: 'a_b_ c' }]],
    ['_ spaced _', [{ kind: 'text', text: '_ spaced _' }]],
    ['__', [{ kind: 'text', text: '__' }]],
    ['_unclosed and **bold**', [{ kind: 'text', text: '_unclosed and ' }, { kind: 'bold', text: 'bold' }]],
    ['`a_b_c` and _c_', [{ kind: 'code', text: 'a_b_c' }, { kind: 'text', text: ' and ' }, { kind: 'italic', text: 'c' }]],
  ])('%j', (line, pieces) => {
    expect(inlinePieces(line)).toEqual(pieces);
  });
});

describe('Markdown', () => {
  it('renders bold, code, items and breaks as elements', () => {
    expect(renderToStaticMarkup(<Markdown text={'**Hi** `q`\n\n- item\n1. first'} />)).toBe(
      '<div class="markdown"><p class="md-p"><strong>Hi</strong> <code>q</code></p><br/>' +
        '<div class="md-bullet"><span aria-hidden="true">• </span>item</div>' +
        '<div class="md-numbered"><span>1. </span>first</div></div>',
    );
  });

  it('renders the retrieval note in italics, with bold and code inside kept', () => {
    expect(renderToStaticMarkup(<Markdown text={'_In-page model unavailable: **load** `q4` failed_'} />)).toBe(
      '<div class="markdown"><p class="md-p"><em>In-page model unavailable: <strong>load</strong> <code>q4</code> failed</em></p></div>',
    );
  });

  it.each([
    '_<img src=x onerror="alert(1)">_',
    '<img src=x onerror="alert(1)">',
    '**<script>alert(1)</script>**',
    '- <a href="javascript:alert(1)">x</a>',
    '`<iframe src="https://example.org">`',
  ])('keeps markup as text: %s', (text) => {
    const html = renderToStaticMarkup(<Markdown text={text} />);
    expect(html).not.toMatch(/<(img|script|a|iframe)\b/);
    expect(html).toContain('&lt;');
  });
});
