// Loading the module: the fetch failure text, the wrong-MIME fallback, init twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { loadGlue, wasmBytes } from './harness.mjs';

function serve(handler) {
  return new Promise((done) => {
    const server = createServer(handler);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

test('init reports a failed fetch, falls back from a wrong MIME type and loads once', async () => {
  const bytes = wasmBytes();
  const server = await serve((req, res) => {
    if (req.url === '/plain.wasm') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(bytes);
    } else {
      res.writeHead(404, 'Not Found');
      res.end();
    }
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    const mod = await loadGlue();
    const missing = `${base}/missing.wasm`;
    await assert.rejects(mod.default(missing), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.message, `failed to fetch Wasm: 404 Not Found fetching '${missing}'`);
      return true;
    });
    // Nothing is loaded after the failure: the class cannot be used yet.
    assert.throws(() => new mod.QuorvelWasm(), /not initialized/);

    const warnings = [];
    const warn = console.warn;
    console.warn = (...args) => warnings.push(args.join(' '));
    let first;
    try {
      first = await mod.default(`${base}/plain.wasm`);
    } finally {
      console.warn = warn;
    }
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /application\/wasm/);

    // A second call returns at once, without fetching (the address would fail).
    assert.equal(await mod.default(`${base}/missing.wasm`), first);
    assert.equal(mod.initSync(bytes), first);
    const db = new mod.QuorvelWasm();
    assert.equal(db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY)'), 1);
    db.free();
  } finally {
    server.close();
  }
});
