
// ---- The module's ES interface ------------------------------------------------------------------
// Appended after Emscripten's loader (createQuorvelModule above): the default export `init`,
// `initSync`, `initialize_runtime` and the class QuorvelWasm, whose objects are in-memory
// databases. Every failure reaches script as an Error with the engine's text.

const WASM_FILE = 'quorvel_wasm_bg.wasm';
const FREED = 'QuorvelWasm object has been freed';

let runtime = null;  // the instantiated Emscripten module
let loading = null;  // the asynchronous load under way

function moduleArgs(instantiateWasm) {
  return {
    instantiateWasm,
    // libsodium's start-up and getentropy read the host's secure random source.
    getRandomValue() {
      const word = new Uint32Array(1);
      globalThis.crypto.getRandomValues(word);
      return word[0] >>> 0;
    },
    print: (text) => console.log(text),
    printErr: (text) => console.error(text),
    onAbort: (what) => console.error('[quorvel_wasm] aborted:', what),
  };
}

function adopt(args) {
  if (typeof args.QuorvelDatabase !== 'function') throw new Error('quorvel_wasm: the module has no database class');
  runtime = args;
  runtime.initialize_runtime();
  return runtime;
}

function instantiateSync(module) {
  const args = moduleArgs((imports, receive) => {
    const instance = new WebAssembly.Instance(module, imports);
    receive(instance, module);
    return instance.exports;
  });
  // With a synchronous instantiation the loader finishes before it returns.
  createQuorvelModule(args);
  return adopt(args);
}

async function instantiateAsync(module) {
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  const args = moduleArgs((imports, receive) => {
    WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module), fail);
    return {};
  });
  // The loader's own promise never settles when instantiation fails; the race carries that failure.
  await Promise.race([createQuorvelModule(args), failed]);
  return adopt(args);
}

function isBytes(input) {
  return input instanceof ArrayBuffer || ArrayBuffer.isView(input);
}

// A compile that is refused (a content-security policy without 'wasm-unsafe-eval') can leave the
// response unread, and an unread response keeps its connection: a page that tries again per
// statement would use up the browser's connections to its own server and then wait for ever. A
// failed compile therefore ends the download it started.
async function compileFrom(input) {
  if (input instanceof WebAssembly.Module) return input;
  if (isBytes(input)) return WebAssembly.compile(input);
  const requested = input instanceof URL ? input.href : typeof input === 'string' ? input : input?.url;
  let response = input;
  let download = null;
  if (typeof input === 'string' || input instanceof URL || (typeof Request === 'function' && input instanceof Request)) {
    download = typeof AbortController === 'function' ? new AbortController() : null;
    response = await fetch(input, download ? { signal: download.signal } : undefined);
  } else {
    response = await input;
  }
  try {
    if (!response.ok) {
      throw new Error(`failed to fetch Wasm: ${response.status} ${response.statusText} fetching '${response.url || requested}'`);
    }
    const type = response.headers.get('Content-Type') || '';
    if (typeof WebAssembly.compileStreaming === 'function' && type.split(';')[0].trim() === 'application/wasm') {
      return await WebAssembly.compileStreaming(response);
    }
    console.warn('[quorvel_wasm] the Wasm file is not served as "application/wasm" (got "' + type +
                 '"); compiling from its bytes instead of streaming');
    return await WebAssembly.compile(await response.arrayBuffer());
  } catch (e) {
    if (download) download.abort();
    else if (response.body && !response.body.locked) response.body.cancel().catch(() => {});
    throw e;
  }
}

// Loads the module once; later calls return at once. `input`: a path, URL, request, response,
// compiled module or the file's bytes; by default the Wasm file next to this script.
async function init(input) {
  if (runtime) return runtime;
  if (!loading) {
    const source = input === undefined ? new URL(WASM_FILE, import.meta.url) : input;
    loading = compileFrom(source).then(instantiateAsync);
    loading.catch(() => { loading = null; });
  }
  return loading;
}

// The same from a compiled module or the file's bytes, without waiting.
function initSync(input) {
  if (runtime) return runtime;
  const module = input instanceof WebAssembly.Module ? input : new WebAssembly.Module(input);
  return instantiateSync(module);
}

function initialize_runtime() {
  live().initialize_runtime();
}

function live() {
  if (!runtime) throw new Error('quorvel_wasm is not initialized: call init() or initSync() first');
  return runtime;
}

// Whatever the module threw, as an Error: traps and stray values never reach the caller bare.
function asError(e) {
  if (e instanceof WebAssembly.RuntimeError) return new Error(`Internal error: ${e.message}`);
  if (e instanceof Error) return e;
  return new Error(`Internal error: ${String(e)}`);
}

function guard(body) {
  try {
    return body();
  } catch (e) {
    throw asError(e);
  }
}

// Ids are unsigned 64-bit: BigInt, or a Number holding an integer.
function toId(id) {
  if (typeof id === 'bigint') {
    if (id < 0n || id > 0xFFFFFFFFFFFFFFFFn) throw new Error(`Invalid id: ${id}`);
    return id;
  }
  if (typeof id === 'number' && Number.isSafeInteger(id) && id >= 0) return BigInt(id);
  throw new Error(`Invalid id: ${String(id)}`);
}

// Counts and limits are unsigned 32-bit here: a larger one saturates.
function toCount(n) {
  const value = typeof n === 'bigint' ? n : Number(n);
  if (typeof value === 'number' && !(Number.isInteger(value) && value >= 0)) throw new Error(`Invalid count: ${String(n)}`);
  if (value < 0n) throw new Error(`Invalid count: ${String(n)}`);
  return value > 0xFFFFFFFF ? 0xFFFFFFFF : Number(value);
}

function toText(value) {
  return typeof value === 'string' ? value : String(value ?? '');
}

function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new Error('Database bytes must be a Uint8Array or an ArrayBuffer');
}

// ---- Statement calls -----------------------------------------------------------------------------
// execute, query_json and their bound forms skip embind: the texts go as UTF-8 into the module's
// input buffer, one after the other, and the export answers with the address of a reply of four
// 32-bit words: the answer's address and byte length, whether it failed (then it is the failure
// text) and execute's count.
const encoder = new TextEncoder();
const decoder = new TextDecoder();
let inputAt = 0;    // the input buffer's address
let inputSize = 0;  // and its size in bytes
let inputView = null;  // a view of it, made again when it moves or memory grows
let secondLength = 0;  // byte length of the second text of the last writeInput
const KEPT_INPUT = 1 << 20;  // a larger buffer is given back after its call

function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xFC00) === 0xDC00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// Writes the texts into the input buffer; returns the first's byte length (the second's is left in
// secondLength).
function writeInput(first, second) {
  // UTF-8 takes at most 3 bytes per UTF-16 unit; a long text is measured instead.
  let room = 3 * (first.length + second.length);
  if (room > KEPT_INPUT) room = utf8Length(first) + utf8Length(second);
  if (room > inputSize) {
    inputSize = Math.max(room, 2 * inputSize, 4096);
    inputAt = runtime._quorvel_input(inputSize);
    inputView = null;
  }
  const heap = runtime.HEAPU8;
  if (inputView === null || inputView.buffer !== heap.buffer) inputView = heap.subarray(inputAt, inputAt + inputSize);
  const a = encoder.encodeInto(first, inputView).written;
  secondLength = second.length === 0 ? 0 : encoder.encodeInto(second, inputView.subarray(a)).written;
  return a;
}

function releaseInput() {
  if (inputSize <= KEPT_INPUT) return;
  runtime._quorvel_input(0);
  inputAt = 0;
  inputSize = 0;
  inputView = null;
}

function replyText(at, size) {
  return decoder.decode(runtime.HEAPU8.subarray(at, at + size));
}

// The reply of a statement export: the answer text, or a thrown Error with the failure text.
function takeReply(reply) {
  const words = runtime.HEAPU32;
  const at = words[reply >> 2];
  const size = words[(reply >> 2) + 1];
  if (words[(reply >> 2) + 2] !== 0) throw new Error(replyText(at, size));
  return size === 0 ? '' : replyText(at, size);
}

function replyCount(reply) {
  takeReply(reply);
  return runtime.HEAPU32[(reply >> 2) + 3];
}

const ADOPT = Symbol('adopt');

class QuorvelWasm {
  #db;
  #handle;  // the database's address, for the statement exports

  constructor(token, inner) {
    this.#db = token === ADOPT ? inner : guard(() => new (live().QuorvelDatabase)());
    this.#handle = this.#db.handle();
  }

  #open() {
    if (!this.#db) throw new Error(FREED);
    return this.#db;
  }

  // A statement export's answer; `read` takes it from the reply.
  #statement(read, name, sql, params) {
    this.#open();
    const first = toText(sql);
    const second = params === undefined ? '' : toText(params);
    try {
      const a = writeInput(first, second);
      return read(runtime[name](this.#handle, a, secondLength));
    } catch (e) {
      throw asError(e);
    } finally {
      releaseInput();
    }
  }

  #call(name, ...args) {
    const db = this.#open();
    return guard(() => db[name](...args));
  }

  static #opened(body) {
    return new QuorvelWasm(ADOPT, guard(body));
  }

  static import_bytes(bytes) {
    const data = toBytes(bytes);
    return QuorvelWasm.#opened(() => live().QuorvelDatabase.import_bytes(data));
  }
  static import_bytes_with_memory_config(bytes, config) {
    const data = toBytes(bytes);
    return QuorvelWasm.#opened(() => live().QuorvelDatabase.import_bytes_with_memory_config(data, toText(config)));
  }
  static import_encrypted_bytes(bytes, passphrase) {
    const data = toBytes(bytes);
    return QuorvelWasm.#opened(() => live().QuorvelDatabase.import_encrypted_bytes(data, toText(passphrase)));
  }

  export_bytes() { return this.#call('export_bytes'); }
  execute(sql) { return this.#statement(replyCount, '_quorvel_execute', sql) | 0; }
  execute_params(sql, params) { return this.#statement(replyCount, '_quorvel_execute_params', sql, params); }
  query_json(sql) { return this.#statement(takeReply, '_quorvel_query_json', sql); }
  query_params_json(sql, params) { return this.#statement(takeReply, '_quorvel_query_params_json', sql, params); }
  schema_json() { return this.#call('schema_json'); }
  is_in_transaction() { return this.#call('is_in_transaction'); }

  remember(content) { return this.#call('remember', toText(content)); }
  memory_remember(content, importance, tags) {
    return this.#call('memory_remember', toText(content), Number(importance), toText(tags));
  }
  recall_json(query, limit) { return this.#call('recall_json', toText(query), toCount(limit)); }
  memory_recall_json(query, limit) { return this.#call('memory_recall_json', toText(query), toCount(limit)); }
  memory_recall_rrf_json(query, limit, rrfK) {
    return this.#call('memory_recall_rrf_json', toText(query), toCount(limit), Number(rrfK));
  }
  recall_prompt(query, limit) { return this.#call('recall_prompt', toText(query), toCount(limit)); }
  store_memory_json(document) { return this.#call('store_memory_json', toText(document)); }
  search_memories_json(search) { return this.#call('search_memories_json', toText(search)); }
  forget_memory(id) {
    this.#open();
    return this.#call('forget_memory', toId(id));
  }
  memory_request_json(operation, payload) {
    return this.#call('memory_request_json', toText(operation), toText(payload));
  }
  graph_rag_query_json(query, topSeeds, maxHops, limit) {
    return this.#call('graph_rag_query_json', toText(query), toCount(topSeeds), toCount(maxHops), toCount(limit));
  }
  rabitq_quantize_json(vector, bits) { return this.#call('rabitq_quantize_json', toText(vector), toCount(bits)); }
  qiv_classify(text, labels) { return this.#call('qiv_classify', toText(text), toText(labels)); }
  qiv_verify(premise, hypothesis) { return this.#call('qiv_verify', toText(premise), toText(hypothesis)); }

  // Releases the database; harmless when called again.
  free() {
    if (!this.#db) return;
    const db = this.#db;
    this.#db = null;
    db.delete();
  }

  static version() { return guard(() => live().QuorvelDatabase.version()); }
  // True when the engine answers the text with rows (query_json), false for a count (execute).
  static is_query(sql) {
    const text = toText(sql);
    live();
    try {
      return runtime._quorvel_is_query(writeInput(text, '')) !== 0;
    } catch (e) {
      throw asError(e);
    } finally {
      releaseInput();
    }
  }
}

export { init as default, initSync, initialize_runtime, QuorvelWasm };
