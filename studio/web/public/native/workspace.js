// The native workspace page: one database of the engine module in the page, SQL with bound
// parameters, document memory, the catalog, and whole database files moved in and out. The page
// keeps each database it works on, as file bytes, in this browser's IndexedDB.

const STORAGE_DB = 'quorvel_workspace';
const STORE = 'databases';
const ACTIVE_KEY = 'quorvel_workspace_active_v1';
const DEFAULT_NAME = 'workspace.quorv';
const MAX_FILE_BYTES = 50 * 1024 * 1024;
const ENGINE_LABEL = 'QuorvelDB engine';

const NO_TRANSACTION = 'COMMIT or ROLLBACK before replacing or downloading this database.';

const state = {
  module: null,   // the engine module's exports
  db: null,       // the current QuorvelWasm object
  storage: null,  // the IndexedDB database, or null when unavailable
  busy: false,
  ready: false,
  active: DEFAULT_NAME,
};

const $ = (id) => document.getElementById(id);
const BUTTONS = ['new-db', 'open-copy', 'open-file', 'download', 'run', 'example', 'store-source', 'search-sources',
                 'refresh'];

function messageOf(e) {
  return e instanceof Error ? e.message : String(e);
}

// Every write bumps the line's sequence counter, so each update is visible even when the text
// repeats.
function setStatus(element, text, isError = false) {
  element.textContent = text;
  element.classList.toggle('error', isError);
  element.dataset.seq = String(Number(element.dataset.seq || '0') + 1);
}

function setButtons(enabled) {
  for (const id of BUTTONS) $(id).disabled = !enabled;
}

// ---- browser storage ---------------------------------------------------------------------------

function openStorage() {
  return new Promise((resolve, reject) => {
    if (typeof indexedDB === 'undefined') {
      reject(new Error('IndexedDB is not available'));
      return;
    }
    const request = indexedDB.open(STORAGE_DB, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
    };
    request.onblocked = () => reject(new Error('Close older workspace tabs to upgrade browser storage'));
    request.onerror = () => reject(request.error ?? new Error('IndexedDB could not be opened'));
    request.onsuccess = () => resolve(request.result);
  });
}

function requireStorage() {
  if (!state.storage) throw new Error('browser storage is unavailable');
  return state.storage;
}

function storageGet(name) {
  return new Promise((resolve, reject) => {
    const tx = requireStorage().transaction(STORE, 'readonly');
    const request = tx.objectStore(STORE).get(name);
    request.onsuccess = () => resolve(request.result ?? null);
    request.onerror = () => reject(request.error);
  });
}

async function savedCopy(name) {
  if (!state.storage) return null;
  const value = await storageGet(name);
  if (value === null) return null;
  return value instanceof Uint8Array ? value : new Uint8Array(value);
}

function storagePut(name, bytes) {
  return new Promise((resolve, reject) => {
    const tx = requireStorage().transaction(STORE, 'readwrite', { durability: 'strict' });
    tx.objectStore(STORE).put(bytes, name);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('the write was aborted'));
  });
}

function readActiveName() {
  try {
    return localStorage.getItem(ACTIVE_KEY) || DEFAULT_NAME;
  } catch {
    return DEFAULT_NAME;
  }
}

function recordActiveName(name) {
  localStorage.setItem(ACTIVE_KEY, name);
}

// ---- database state ----------------------------------------------------------------------------

function normaliseName(raw) {
  const trimmed = String(raw).trim();
  if (trimmed === '') throw new Error('Enter a database name');
  const safe = trimmed.replace(/[^A-Za-z0-9_.-]/g, '_');
  return safe.endsWith('.quorv') ? safe : `${safe}.quorv`;
}

function requireNoTransaction() {
  if (state.db.is_in_transaction()) throw new Error(NO_TRANSACTION);
}

// The new object becomes current; the previous one is freed only now that the new one opened.
function makeCurrent(db, name) {
  const previous = state.db;
  state.db = db;
  state.active = name;
  $('db-name').value = name;
  if (previous && previous !== db) previous.free();
  refresh();
}

function refresh() {
  const tables = JSON.parse(state.db.schema_json()).filter((t) => !String(t.name).startsWith('__sys_'));
  $('catalog').textContent = JSON.stringify(tables, null, 2);
  const open = state.db.is_in_transaction();
  const badge = $('tx-badge');
  badge.textContent = open ? 'TRANSACTION OPEN' : 'AUTOCOMMIT';
  badge.classList.toggle('open', open);
}

async function saveAfterChange() {
  const line = $('storage-status');
  if (state.db.is_in_transaction()) {
    setStatus(line, 'Transaction open — COMMIT to save, ROLLBACK to discard.');
    return;
  }
  try {
    const bytes = state.db.export_bytes();
    await storagePut(state.active, bytes);
    recordActiveName(state.active);
    setStatus(line, `Saved ${state.active} in this browser (${bytes.length.toLocaleString('en-US')} bytes).`);
  } catch (e) {
    const text = `Changed in memory; browser save FAILED: ${messageOf(e)}. Download a backup now.`;
    setStatus(line, text, true);
    throw new Error(text);
  }
}

// ---- operations --------------------------------------------------------------------------------

// One operation at a time: a click while another runs does nothing. Failures go to the line of
// the panel that ran the operation.
async function operation(statusLine, body) {
  if (!state.ready || state.busy) return;
  state.busy = true;
  setButtons(false);
  try {
    await body();
  } catch (e) {
    setStatus(statusLine, messageOf(e), true);
  } finally {
    state.busy = false;
    setButtons(true);
  }
}

// The engine decides which entry answers a text, as it does for every other road into it.
function isQuery(sql) {
  return state.module.QuorvelWasm.is_query(sql);
}

function readParameters() {
  const text = $('params').value.trim() || '[]';
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed)) throw new Error('Parameters must be a JSON array');
  // The text goes to the engine as typed, so 64-bit integers stay exact.
  return text;
}

// "1 row", "12,500 rows": the page's count wording, digits grouped whatever the locale.
function countOf(n, singular, plural = `${singular}s`) {
  return `${String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',')} ${n === 1 ? singular : plural}`;
}

async function runStatement() {
  const sql = $('sql').value.trim();
  const params = readParameters();
  // A failure must not leave the previous statement's answer on show under its message.
  $('sql-result').textContent = '';
  const t0 = performance.now();
  let result;
  let rows = null;
  try {
    if (isQuery(sql)) {
      rows = JSON.parse(state.db.query_params_json(sql, params));
      result = rows;
    } else {
      result = { affectedRows: state.db.execute_params(sql, params) };
    }
  } catch (e) {
    throw new Error(`Statement failed: ${messageOf(e)}`);
  }
  const elapsed = (performance.now() - t0).toFixed(2);
  $('sql-result').textContent = JSON.stringify(result, null, 2);
  refresh();
  await saveAfterChange();
  setStatus($('sql-status'), rows === null ? `Statement ran in ${elapsed} ms.`
                                           : `Query returned ${countOf(rows.length, 'row')} in ${elapsed} ms.`);
}

function insertExample() {
  $('sql').value = 'INSERT INTO documents VALUES (?, ?, ?);';
  $('params').value = '[1,"Engine maintenance guide",[1,0]]';
  $('params-area').open = true;
  $('sql').focus();
}

async function newDatabase() {
  requireNoTransaction();
  const name = normaliseName($('db-name').value);
  if (await savedCopy(name)) throw new Error('A saved database already uses this name. Use Open browser copy to load it.');
  makeCurrent(new state.module.QuorvelWasm(), name);
  await saveAfterChange();
  $('sql-result').textContent = '';
  setStatus($('sql-status'), `Created ${name}.`);
}

async function openBrowserCopy() {
  requireNoTransaction();
  const name = normaliseName($('db-name').value);
  const bytes = await savedCopy(name);
  if (!bytes) throw new Error('No browser copy uses this name. Open a .quorv file or create a new database.');
  makeCurrent(state.module.QuorvelWasm.import_bytes(bytes), name);
  recordActiveName(name);
  setStatus($('storage-status'), `Restored ${name} from browser storage.`);
  setStatus($('sql-status'), `Opened saved browser copy ${name}.`);
}

async function openFile() {
  const input = $('file-input');
  try {
    const file = input.files && input.files[0];
    if (!file) return;
    requireNoTransaction();
    if (file.size > MAX_FILE_BYTES) throw new Error('Use the native SDK for database files larger than 50 MB.');
    let name = normaliseName(file.name);
    if (await savedCopy(name)) name = name.replace(/\.quorv$/, `-imported-${Date.now()}.quorv`);
    const bytes = new Uint8Array(await file.arrayBuffer());
    makeCurrent(state.module.QuorvelWasm.import_bytes(bytes), name);
    await saveAfterChange();
    setStatus($('sql-status'), `Opened native database ${name}.`);
  } finally {
    input.value = '';
  }
}

function download() {
  requireNoTransaction();
  const bytes = state.db.export_bytes();
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = state.active;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  setStatus($('sql-status'), `Downloaded ${state.active} (${bytes.length.toLocaleString('en-US')} bytes).`);
}

// The fields both memory buttons share; the embedding is checked before the engine sees it.
function memoryRequest() {
  const request = {};
  const embeddingText = $('memory-embedding').value.trim();
  if (embeddingText !== '') {
    let embedding;
    try {
      embedding = JSON.parse(embeddingText);
    } catch {
      embedding = null;
    }
    if (!Array.isArray(embedding) || embedding.length === 0 ||
        !embedding.every((x) => typeof x === 'number' && Number.isFinite(x))) {
      throw new Error('Embedding must be a nonempty array of finite numbers');
    }
    request.embedding = embedding;
  }
  const namespace = $('memory-namespace').value.trim();
  if (namespace !== '') request.namespace = namespace;
  const session = $('memory-session').value.trim();
  if (session !== '') request.session_id = session;
  return request;
}

async function storeSource() {
  const request = memoryRequest();
  const id = state.db.store_memory_json(JSON.stringify({ ...request, content: $('memory-text').value }));
  refresh();
  await saveAfterChange();
  setStatus($('memory-status'), `Source ${id} stored in the ${ENGINE_LABEL}.`);
}

function searchSources() {
  const request = memoryRequest();
  const query = $('memory-text').value.trim();
  const search = { ...request, limit: 5 };
  if (query !== '') search.query = query;
  const results = JSON.parse(state.db.search_memories_json(JSON.stringify(search)));
  const shown = results.map((r) => {
    const { entry, ...scores } = r;
    return { sourceId: entry.id, content: entry.content, namespace: entry.namespace, session: entry.session_id,
             ...scores };
  });
  $('memory-result').textContent = JSON.stringify(shown, null, 2);
  setStatus($('memory-status'),
            `${countOf(shown.length, 'source')} retrieved · scores are retrieval components, not probabilities.`);
}

// ---- start -------------------------------------------------------------------------------------

async function start() {
  setButtons(false);
  const storageLine = $('storage-status');
  try {
    state.storage = await openStorage();
  } catch (e) {
    state.storage = null;
    setStatus(storageLine, `Browser storage unavailable: ${messageOf(e)}. Download backups.`, true);
  }
  try {
    const path = document.querySelector('meta[name="quorvel-engine"]').content;
    const module = await import(new URL(path, document.baseURI).href);
    await module.default();
    state.module = module;

    const name = readActiveName();
    let db;
    try {
      const bytes = await savedCopy(name);
      db = bytes ? module.QuorvelWasm.import_bytes(bytes) : new module.QuorvelWasm();
      if (state.storage) {
        setStatus(storageLine, bytes ? `Restored ${name} from browser storage.`
                                     : 'New browser workspace. Download backups after important changes.');
      }
    } catch (e) {
      throw new Error(`Saved database could not be restored: ${messageOf(e)}. Existing browser data has been preserved.`);
    }
    makeCurrent(db, name);

    const header = $('engine-status');
    setStatus(header, `QuorvelDB engine ${module.QuorvelWasm.version()} ready`);
    header.dataset.engineReady = 'true';
    state.ready = true;
    setButtons(true);
    setStatus($('sql-status'), 'Engine ready. Run a statement with Ctrl+Enter or the Run button.');
  } catch (e) {
    setStatus($('engine-status'), `Engine unavailable: ${messageOf(e)}`, true);
    setStatus($('sql-status'),
              'The engine could not start. Check the engine\'s generated assets (./wasm/) and browser storage.', true);
  }
}

function wire() {
  const sqlLine = $('sql-status');
  const storageLine = $('storage-status');
  const memoryLine = $('memory-status');
  $('run').addEventListener('click', () => operation(sqlLine, runStatement));
  $('example').addEventListener('click', () => operation(sqlLine, insertExample));
  $('refresh').addEventListener('click', () => operation(sqlLine, refresh));
  $('new-db').addEventListener('click', () => operation(storageLine, newDatabase));
  $('open-copy').addEventListener('click', () => operation(storageLine, openBrowserCopy));
  $('open-file').addEventListener('click', () => {
    if (state.ready && !state.busy) $('file-input').click();
  });
  $('file-input').addEventListener('change', () => operation(storageLine, openFile));
  $('download').addEventListener('click', () => operation(storageLine, download));
  $('store-source').addEventListener('click', () => operation(memoryLine, storeSource));
  $('search-sources').addEventListener('click', () => operation(memoryLine, searchSources));
  $('sql').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      operation(sqlLine, runStatement);
    }
  });
}

wire();
start();
