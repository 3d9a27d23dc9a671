// The module's half of bench_wasm: the same statements as the native half, on the WebAssembly
// module under Node. Each pass runs the whole workload on a fresh database; the first pass is the
// cold one (V8 still on its baseline tiers), then passes repeat until two in a row agree within
// 10 % on every workload (at most 30 passes), and the last of those is the warm one. Prints one
// JSON line of rates (statements per second): {cold: {...}, warm: {...}, passes}.
//   node bench/wasm_bench.mjs <module dir> <rows> <lookups> <scans>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = import.meta.dirname;
const [dir, rows, lookups, scans] = [process.argv[2], ...process.argv.slice(3).map(Number)];
const mod = await import(pathToFileURL(join(dir, 'quorvel_wasm.js')).href);
mod.initSync(readFileSync(join(dir, 'quorvel_wasm_bg.wasm')));

// Statements per second of the process's CPU time (user and system, V8's helper threads included),
// as the native side counts its own.
function rate(count, body) {
  const t0 = process.cpuUsage();
  body();
  const used = process.cpuUsage(t0);
  return count / ((used.user + used.system) / 1e6);
}

function pass() {
  const db = new mod.QuorvelWasm();
  db.execute('CREATE TABLE kv (id INTEGER PRIMARY KEY, name TEXT, score REAL)');
  const insert = rate(rows, () => {
    db.execute('BEGIN');
    for (let i = 1; i <= rows; i++) db.execute(`INSERT INTO kv VALUES (${i}, 'name-${i}', ${i}.5)`);
    db.execute('COMMIT');
  });
  const lookup = rate(lookups, () => {
    for (let i = 0; i < lookups; i++) db.query_json(`SELECT name FROM kv WHERE id = ${(i * 7919) % rows + 1}`);
  });
  const scan = rate(scans, () => {
    for (let i = 0; i < scans; i++) db.query_json('SELECT COUNT(*), SUM(score) FROM kv');
  });
  db.free();
  return { insert, lookup, scan };
}

const agree = (a, b) => Object.keys(a).every((k) => Math.abs(a[k] - b[k]) <= 0.1 * Math.max(a[k], b[k]));
const cold = pass();
let previous = cold;
let warm = cold;
let passes = 1;
for (; passes < 30; ) {
  warm = pass();
  passes++;
  if (agree(previous, warm)) break;
  previous = warm;
}
console.log(JSON.stringify({ cold, warm, passes }));
