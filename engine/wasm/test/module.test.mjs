// The class QuorvelWasm over the module: operations, thrown texts, freeing.
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModule, thrown } from './harness.mjs';

const mod = await loadModule();
const { QuorvelWasm } = mod;

test('SQL runs through execute and query_json as on the native engine', () => {
  const db = new QuorvelWasm();
  try {
    assert.equal(db.execute('CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, e VECTOR(2))'), 1);
    assert.equal(db.execute("INSERT INTO docs VALUES (1, 'one', [1,0]), (2, 'two', [0,1])"), 2);
    assert.equal(db.execute("UPDATE docs SET body = 'x'"), 2);
    assert.deepEqual(JSON.parse(db.query_json('SELECT id, body FROM docs WHERE id = 2')),
                     [{ columns: ['id', 'body'], values: [{ Integer: 2 }, { Text: 'x' }] }]);
    assert.equal(db.query_json('SELECT id FROM docs WHERE id = 9'), '[]');
  } finally {
    db.free();
  }
});

// The table of texts that every road into the engine routes alike.
function statementRoutes() {
  const lines = readFileSync(new URL('../../testdata/statement_routes.txt', import.meta.url), 'utf8').split('\n');
  const setup = [];
  const cases = [];
  for (const line of lines) {
    if (line === '' || line.startsWith('#')) continue;
    const space = line.indexOf(' ');
    const word = line.slice(0, space);
    const sql = line.slice(space + 1);
    if (word === 'setup') setup.push(sql);
    else cases.push({ sql, query: word === 'query' });
  }
  return { setup, cases };
}

test('is_query names the entry that answers each text, and that entry succeeds', () => {
  const { setup, cases } = statementRoutes();
  const db = new QuorvelWasm();
  try {
    for (const sql of setup) db.execute(sql);
    for (const { sql, query } of cases) {
      assert.equal(QuorvelWasm.is_query(sql), query, sql);
      if (query) assert.ok(Array.isArray(JSON.parse(db.query_json(sql))), sql);
      else assert.equal(typeof db.execute(sql), 'number', sql);
    }
    for (const sql of ['', 'SELEC 1', 'SHOW TABLES']) assert.equal(QuorvelWasm.is_query(sql), false, sql);
    assert.equal(QuorvelWasm.is_query('insert into t values (?, ?, ?) returning id'), true);
  } finally {
    db.free();
  }
});

test('texts cross both ways as UTF-8, long ones and failures included', () => {
  const db = new QuorvelWasm();
  try {
    db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)');
    const texts = ['', 'plain', 'Grüße – 東京 🚀', 'nul\u0000inside', 'x'.repeat(3 << 20), '€'.repeat(600000)];
    texts.forEach((text, i) => {
      assert.equal(db.execute_params('INSERT INTO t VALUES (?, ?)', JSON.stringify([i, text])), 1);
      assert.deepEqual(JSON.parse(db.query_params_json('SELECT v FROM t WHERE id = ?', `[${i}]`)), [{ v: text }]);
    });
    // A statement text longer than the kept input buffer, and the short ones after it.
    const long = `INSERT INTO t VALUES (100, '${'é'.repeat(1 << 20)}')`;
    assert.equal(db.execute(long), 1);
    assert.equal(JSON.parse(db.query_json('SELECT v FROM t WHERE id = 100'))[0].values[0].Text.length, 1 << 20);
    assert.equal(QuorvelWasm.is_query(`SELECT '${'ü'.repeat(1 << 19)}'`), true);
    assert.equal(db.execute("UPDATE t SET v = 'ß' WHERE id = 2"), 1);
    assert.equal(thrown(() => db.query_json('SELECT * FROM tabellé')).message, "Table 'tabellé' does not exist");
    assert.deepEqual(JSON.parse(db.query_json('SELECT COUNT(*) FROM t'))[0].values, [{ Integer: 7 }]);
  } finally {
    db.free();
  }
});

test('schema_json lists every table by name, system tables included', () => {
  const db = new QuorvelWasm();
  try {
    db.execute('CREATE TABLE zeta (id INTEGER PRIMARY KEY)');
    db.execute('CREATE TABLE alpha (id INTEGER PRIMARY KEY, v VECTOR(3))');
    db.execute("GRAPH INSERT NODE 1 LABEL Person PROPERTIES '{\"name\": \"Ada\"}'");
    const names = JSON.parse(db.schema_json()).map((t) => t.name);
    assert.deepEqual(names.filter((n) => !n.startsWith('__sys_')), ['alpha', 'zeta']);
    assert.ok(names.some((n) => n.startsWith('__sys_')), names.join());
    assert.deepEqual([...names].sort(), names);
  } finally {
    db.free();
  }
});

test('is_in_transaction follows BEGIN, COMMIT and ROLLBACK', () => {
  const db = new QuorvelWasm();
  try {
    db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY)');
    assert.equal(db.is_in_transaction(), false);
    assert.equal(db.execute('BEGIN'), 0);
    assert.equal(db.is_in_transaction(), true);
    db.execute('INSERT INTO t VALUES (1)');
    db.execute('ROLLBACK');
    assert.equal(db.is_in_transaction(), false);
    assert.equal(db.query_json('SELECT * FROM t'), '[]');
  } finally {
    db.free();
  }
});

test('failures throw Errors carrying the engine text', () => {
  const db = new QuorvelWasm();
  try {
    const cases = [
      [() => db.execute('SELEC 1'), 'SQL syntax error: Unexpected statement starting with Ident("SELEC")'],
      [() => db.query_json('SELECT * FROM missing'), "Table 'missing' does not exist"],
      [() => db.execute('COMMIT'), null],
    ];
    for (const [body, text] of cases) {
      const e = thrown(body);
      if (text !== null) assert.equal(e.message, text);
      assert.ok(e.message.length > 0);
    }
  } finally {
    db.free();
  }
});

test('bound parameters carry every value form and exact 64-bit integers', () => {
  const db = new QuorvelWasm();
  try {
    db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c VECTOR(2), d BLOB)');
    assert.equal(db.execute_params('INSERT INTO t VALUES (?, ?, ?, ?, ?)',
                                   '[9223372036854775807, "x\'); DROP TABLE t; --", 1.5, [1,0], {"Blob":[1,2,255]}]'), 1);
    assert.equal(db.execute_params('INSERT INTO t VALUES (?, ?, ?, ?, ?)', '[2, null, true, [0,1], null]'), 1);
    assert.equal(db.execute_params('UPDATE t SET a = ? WHERE id = ?', '["z", 2]'), 1);
    const text = db.query_params_json('SELECT * FROM t WHERE id = ?', '[9223372036854775807]');
    assert.match(text, /"id":9223372036854775807,/);
    assert.deepEqual(JSON.parse(text), [{ id: 9223372036854775807, a: "x'); DROP TABLE t; --", b: 1.5, c: [1, 0],
                                          d: { Blob: [1, 2, 255] } }]);
    assert.deepEqual(JSON.parse(db.query_params_json('SELECT id, a, b, d FROM t WHERE id = ?', '[2]')),
                     [{ id: 2, a: 'z', b: 1, d: null }]);
    assert.equal(db.query_params_json('SELECT id FROM t WHERE id = 5', ''), '[]');

    const refusals = [
      [() => db.execute_params('INSERT INTO t (id) VALUES (?)', '[1,2]'),
       'SQL syntax error: Statement has 1 parameter markers but 2 values were bound'],
      [() => db.execute_params('INSERT INTO t (id) VALUES (?)', '{"a":1}'),
       'SQL syntax error: Bound parameters must be a JSON array'],
      [() => db.execute_params('INSERT INTO t (id) VALUES (?)', '[18446744073709551616]'),
       'SQL syntax error: Unsupported value for parameter 1'],
      [() => db.query_params_json('MATCH (n) RETURN n', '[1]'),
       'SQL syntax error: Bound parameters are not supported for openCypher statements'],
    ];
    for (const [body, text] of refusals) assert.equal(thrown(body).message, text);
  } finally {
    db.free();
  }
});

test('byte images: export, import, memory limits, refusals', () => {
  const db = new QuorvelWasm();
  try {
    db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)');
    db.execute("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    db.remember('kept in the image');
    const bytes = db.export_bytes();
    assert.ok(bytes instanceof Uint8Array);
    assert.equal(bytes.length % 4096, 0);

    const copy = QuorvelWasm.import_bytes(bytes);
    assert.equal(copy.query_json('SELECT v FROM t WHERE id = 2'), db.query_json('SELECT v FROM t WHERE id = 2'));
    assert.match(copy.recall_json('image', 5), /kept in the image/);
    // Bytes past the last page are ignored; an ArrayBuffer serves as well.
    const padded = new Uint8Array(bytes.length + 100);
    padded.set(bytes);
    assert.equal(QuorvelWasm.import_bytes(padded.buffer).query_json('SELECT COUNT(*) FROM t'),
                 copy.query_json('SELECT COUNT(*) FROM t'));
    copy.free();
    assert.equal(QuorvelWasm.import_bytes(new Uint8Array(0)).schema_json(), '[]');

    const limited = QuorvelWasm.import_bytes_with_memory_config(bytes, '{"max_documents": 5, "hnsw_m": 8}');
    assert.equal(JSON.parse(limited.memory_request_json('config', '{}')).max_documents, 5);
    limited.free();
    for (const config of ['{"max_docs": 5}', '{"max_documents": -1}', '{"max_documents": 1.5}', '{"hnsw_m": "8"}',
                          '[]', 'not json']) {
      assert.equal(thrown(() => QuorvelWasm.import_bytes_with_memory_config(bytes, config)).message,
                   'Constraint violation: Invalid memory resource/index configuration', config);
    }

    const refusals = [
      [() => QuorvelWasm.import_bytes(bytes.slice(0, 5000)),
       `Database corrupted: Database image holds 5000 bytes, fewer than its ${bytes.length / 4096} pages of 4096 bytes`],
      [() => QuorvelWasm.import_bytes(new Uint8Array(100)), 'Invalid magic bytes: file is not a valid QuorvelDB database'],
      [() => QuorvelWasm.import_bytes('text'), 'Database bytes must be a Uint8Array or an ArrayBuffer'],
    ];
    for (const [body, text] of refusals) assert.equal(thrown(body).message, text);

    db.execute('BEGIN');
    assert.equal(thrown(() => db.export_bytes()).message,
                 'Transaction error: Commit or roll back the active transaction before exporting a snapshot');
    db.execute('ROLLBACK');
  } finally {
    db.free();
  }
});

test('damaged images fail with an Error, never a trap', () => {
  const db = new QuorvelWasm();
  db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)');
  db.execute("INSERT INTO t VALUES (1, 'one')");
  const bytes = db.export_bytes();
  db.free();
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) >>> 0);
  const rounds = Number(process.env.QUORVEL_WASM_FUZZ_ROUNDS ?? 200);
  for (let round = 0; round < rounds; round++) {
    const damaged = bytes.slice();
    for (let k = 0; k < 1 + (next() % 8); k++) damaged[next() % damaged.length] = next() & 0xff;
    try {
      const opened = QuorvelWasm.import_bytes(damaged);
      try {
        opened.query_json('SELECT * FROM t');
      } catch (e) {
        assert.ok(e instanceof Error && !/^Internal error/.test(e.message), String(e));
      }
      opened.free();
    } catch (e) {
      assert.ok(e instanceof Error && !/^Internal error/.test(e.message), String(e));
    }
  }
});

test('memory operations: store, replace by external id, recall, search, forget', () => {
  const db = new QuorvelWasm();
  try {
    const first = db.remember('The pump needs new seals every spring');
    assert.equal(typeof first, 'bigint');
    const second = db.memory_remember('Invoices are due within thirty days', 0.9, ' billing, ,finance ');
    assert.equal(second, first + 1n);

    const recalled = JSON.parse(db.memory_recall_json('invoices', 5));
    assert.equal(recalled.length, 1);
    assert.deepEqual(Object.keys(recalled[0]), ['id', 'content', 'importance', 'tags', 'created_at', 'score']);
    assert.deepEqual(recalled[0].tags, ['billing', 'finance']);
    assert.equal(recalled[0].importance, 0.9);
    assert.match(recalled[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    assert.equal(db.recall_json('invoices', 5), db.memory_recall_json('invoices', 5));
    assert.equal(db.memory_recall_rrf_json('invoices', 5, 60), db.memory_recall_json('invoices', 5));
    assert.match(db.recall_prompt('pump', 5), /The pump needs new seals every spring/);

    const doc = { content: 'Kettle descaling guide', namespace: 'Docs', session_id: 's1', embedding: [1, 0],
                  external_id: 'kb-1' };
    const stored = db.store_memory_json(JSON.stringify(doc));
    const replaced = db.store_memory_json(JSON.stringify({ ...doc, content: 'Kettle descaling guide v2' }));
    assert.equal(replaced, stored);
    const hits = JSON.parse(db.search_memories_json('{"query":"kettle","namespace":"docs","limit":5}'));
    assert.equal(hits.length, 1);
    assert.equal(hits[0].entry.content, 'Kettle descaling guide v2');
    assert.equal(hits[0].entry.revision, 2);
    for (const k of ['combined_score', 'lexical_score', 'semantic_score', 'recency_score']) {
      assert.equal(typeof hits[0][k], 'number', k);
    }
    const byVector = JSON.parse(db.search_memories_json('{"embedding":[1,0],"limit":5}'));
    assert.equal(byVector[0].entry.id, Number(stored));
    assert.equal(JSON.parse(db.search_memories_json('{"query":"kettle","session_id":"other","limit":5}')).length, 0);

    assert.equal(db.forget_memory(Number(first)), true);
    assert.equal(db.forget_memory(first), false);
    assert.equal(JSON.parse(db.memory_recall_json('pump', 5)).length, 0);
    assert.equal(thrown(() => db.forget_memory(-1)).message, 'Invalid id: -1');
    assert.equal(thrown(() => db.store_memory_json('{"content":""}')).message,
                 'Constraint violation: Memory content is empty or exceeds max_document_bytes');

    // A store inside a transaction is undone by ROLLBACK.
    db.execute('BEGIN');
    db.remember('rolled back');
    db.execute('ROLLBACK');
    assert.equal(JSON.parse(db.memory_recall_json('rolled', 5)).length, 0);
  } finally {
    db.free();
  }
});

test('memory requests, graph retrieval, RaBitQ and Qiv answer in their shapes', () => {
  const db = new QuorvelWasm();
  try {
    db.remember('pump maintenance schedule');
    assert.equal(JSON.parse(db.memory_request_json('config', '{}')).ef_search, 64);
    assert.equal(JSON.parse(db.memory_request_json('stats', '{}')).documents, 1);
    assert.equal(thrown(() => db.memory_request_json('nope', '{}')).message,
                 "Constraint violation: Unknown memory request 'nope'");
    const rag = JSON.parse(db.graph_rag_query_json('pump', 2, 1, 5));
    assert.ok(Array.isArray(rag.seeds) && Array.isArray(rag.results));
    assert.equal(rag.results[0].content ?? rag.results[0].entry?.content, 'pump maintenance schedule');

    const q = JSON.parse(db.rabitq_quantize_json('[0.5, -0.25, 1, 0]', 1));
    assert.equal(q.bits, 1);
    assert.equal(q.dimensions, 4);
    assert.ok(q.norm > 1.14 && q.norm < 1.15);
    assert.equal(typeof q.compression_ratio, 'number');
    assert.equal(thrown(() => db.rabitq_quantize_json('[1, 0]', 3)).message,
                 'Constraint violation: RaBitQ supports 1 or 2 bits per dimension');

    const label = JSON.parse(db.qiv_classify('the invoice is overdue', 'billing,shipping')).label;
    assert.equal(label, JSON.parse(db.query_json("SELECT QIV_CLASSIFY('the invoice is overdue', 'billing,shipping') AS l"))[0].values[0].Text);
    assert.equal(typeof JSON.parse(db.qiv_verify('The pump was serviced in May', 'The pump was serviced')).verified, 'boolean');
  } finally {
    db.free();
  }
});

test('free is harmless twice and every later call throws the freed text', () => {
  const db = new QuorvelWasm();
  db.free();
  db.free();
  for (const body of [() => db.execute('SELECT 1'), () => db.query_json('SELECT 1'), () => db.schema_json(),
                      () => db.is_in_transaction(), () => db.export_bytes(), () => db.remember('x'),
                      () => db.forget_memory(1n), () => db.search_memories_json('{}'),
                      () => db.execute_params('SELECT 1', '[]')]) {
    assert.equal(thrown(body).message, 'QuorvelWasm object has been freed');
  }
});

test('version is 1.0.1', () => {
  assert.equal(QuorvelWasm.version(), '1.0.1');
});
