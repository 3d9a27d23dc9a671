// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { extractPageText, fetchPageText, pageName, PAGE_NO_TEXT, PAGE_TOO_LARGE, readBodyCapped } from './pageText';

const BODY = 'The clinic opens at eight and closes at five every weekday.';

describe('extractPageText', () => {
  it('drops scripts, styles, navigation and page furniture, and collapses blanks', () => {
    const html = `<html><head><title>T</title><style>p{}</style></head><body>
      <header>Site header</header><nav>Home | About</nav>
      <script>document.title='hacked'</script><noscript>enable js</noscript>
      <p>The clinic   opens at eight</p>\n\n<p>and closes at five every weekday.</p>
      <footer>Copyright</footer></body></html>`;
    expect(extractPageText(html)).toBe('The clinic opens at eight and closes at five every weekday.');
  });

  it('keeps markup written as text as text', () => {
    expect(extractPageText(`<p>${BODY} &lt;img src=x onerror=alert(1)&gt;</p>`)).toBe(`${BODY} <img src=x onerror=alert(1)>`);
  });

  it.each([
    ['too short', '<p>short text only</p>'],
    ['only removed elements', `<script>${BODY}</script><nav>${BODY}</nav>`],
    ['empty', ''],
  ])('%s has no readable body', (_name, html) => {
    expect(() => extractPageText(html)).toThrow(PAGE_NO_TEXT);
  });
});

function streamed(size: number, pieces = 4): Response {
  const piece = new Uint8Array(Math.ceil(size / pieces)).fill(0x61);
  let sent = 0;
  return new Response(
    new ReadableStream<Uint8Array>({
      pull(c) {
        if (sent >= size) return c.close();
        const n = Math.min(piece.length, size - sent);
        sent += n;
        c.enqueue(piece.subarray(0, n));
      },
    }),
  );
}

describe('readBodyCapped', () => {
  it.each([
    [100, 100, 100],
    [99, 100, 99],
  ])('reads %i bytes under a cap of %i', async (size, cap, expected) => {
    expect((await readBodyCapped(streamed(size), cap)).length).toBe(expected);
  });

  it('refuses one byte past the cap', async () => {
    await expect(readBodyCapped(streamed(101), 100)).rejects.toThrow(PAGE_TOO_LARGE);
  });

  it('refuses a page over 5 MB at the default cap', async () => {
    await expect(readBodyCapped(streamed(5_242_881, 40))).rejects.toThrow(PAGE_TOO_LARGE);
  });
});

describe('fetchPageText', () => {
  it('asks the proxy for the encoded address and reports a failing status', async () => {
    const asked: string[] = [];
    const fake = (async (url: string) => {
      asked.push(url);
      return new Response('gone', { status: 404 });
    }) as unknown as typeof fetch;
    await expect(fetchPageText('https://example.org/a?b=c', fake)).rejects.toThrow('HTTP 404 fetching URL');
    expect(asked).toEqual(['https://api.allorigins.win/raw?url=https%3A%2F%2Fexample.org%2Fa%3Fb%3Dc']);
  });
});

describe('pageName', () => {
  it.each([
    ['My page', 'https://x.org/a', 'My page'],
    ['  ', 'https://docs.example.org/guide/intro', 'docs.example.org'],
    ['', 'example.org/path', 'example.org'],
  ])('title %j and %s name the page %s', (title, address, expected) => {
    expect(pageName(title, address)).toBe(expected);
  });
});
