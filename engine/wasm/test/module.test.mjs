// The class QuorvelWasm over the module: operations, thrown texts, freeing.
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

test('free is harmless twice and every later call throws the freed text', () => {
  const db = new QuorvelWasm();
  db.free();
  db.free();
  for (const body of [() => db.execute('SELECT 1'), () => db.query_json('SELECT 1'), () => db.schema_json(),
                      () => db.is_in_transaction()]) {
    assert.equal(thrown(body).message, 'QuorvelWasm object has been freed');
  }
});

test('version is 1.0.1', () => {
  assert.equal(QuorvelWasm.version(), '1.0.1');
});
