// The production build's file layout, which the desktop shell embeds as it is.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO } from './harness.mjs';

const DIST = join(REPO, 'studio/web/dist');

it('writes the page, its manifest and hashed chunks, the fonts and the ONNX wasm', () => {
  const top = readdirSync(DIST).sort();
  for (const f of ['index.html', 'manifest.json', 'vite.svg', 'assets']) assert.ok(top.includes(f), f);
  const assets = readdirSync(join(DIST, 'assets'));
  const one = (re) => {
    const hits = assets.filter((a) => re.test(a));
    assert.equal(hits.length, 1, `${re}: ${hits.join(', ')}`);
    return hits[0];
  };
  const chunks = Object.fromEntries(['index', 'rolldown-runtime', 'react', 'vendor', 'icons'].map((n) => [n, one(new RegExp(`^${n}-[\\w-]{8}\\.js$`))]));
  const css = one(/^index-[\w-]{8}\.css$/);
  one(/^ort-wasm-simd-threaded\.asyncify-[\w-]{8}\.wasm$/);
  const fonts = assets.filter((a) => a.endsWith('.woff2')).map((a) => a.replace(/-wght-normal-[\w-]{8}\.woff2$/, '').replace(/^nunito-/, ''));
  assert.deepEqual(fonts.sort(), ['cyrillic', 'cyrillic-ext', 'latin', 'latin-ext', 'vietnamese']);

  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  assert.match(html, /<html lang="en" class="dark">/);
  assert.ok(html.includes('<title>Quorvel Studio (Free Edition) — Visual Database Manager &amp; SQL Workbench</title>'));
  assert.ok(html.includes('<link rel="manifest" href="/manifest.json"'));
  assert.ok(html.includes('<meta name="theme-color" content="#0f172a"'));
  assert.ok(html.includes(`<script type="module" crossorigin src="/assets/${chunks.index}">`));
  for (const n of ['rolldown-runtime', 'react', 'vendor', 'icons']) assert.ok(html.includes(`<link rel="modulepreload" crossorigin href="/assets/${chunks[n]}">`), n);
  assert.ok(html.includes(`href="/assets/${css}"`));
  // The PDF and ML libraries load on the first use of a screen that needs them, never with the
  // first screen: neither the page nor the first chunks name them statically.
  const ml = one(/^ml-[\w-]{8}\.js$/);
  const pdf = one(/^pdf-[\w-]{8}\.js$/);
  for (const chunk of [ml, pdf]) {
    assert.ok(!html.includes(chunk), `index.html preloads ${chunk}`);
    for (const first of Object.values(chunks)) {
      const code = readFileSync(join(DIST, 'assets', first), 'utf8');
      assert.ok(!new RegExp(`(import|from)\\s*["']\\./${chunk.replace('.', '\\.')}["']`).test(code), `${first} imports ${chunk} statically`);
    }
  }
  assert.equal((html.match(/<script/g) ?? []).length, 1, 'no inline scripts: the window policy allows only its own files');

  const manifest = JSON.parse(readFileSync(join(DIST, 'manifest.json'), 'utf8'));
  assert.deepEqual(manifest, {
    name: 'QuorvelDB Studio',
    short_name: 'Quorvel Studio',
    description: 'Enterprise Quad-Model Database Management & Vector Studio for QuorvelDB',
    start_url: './index.html',
    display: 'standalone',
    background_color: '#090d16',
    theme_color: '#0f172a',
    orientation: 'any',
    icons: [{ src: './vite.svg', sizes: '192x192 512x512', type: 'image/svg+xml' }],
  });
});
