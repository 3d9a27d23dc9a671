import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CUSTOM_TABLES_STORE,
  DEFAULT_VAULTS,
  STUDIO_DB,
  TABLES_KEY,
  VAULT_LIST_KEY,
  loadCustomTables,
  loadTableList,
  loadVaultList,
  persistTable,
  removeStoredTables,
  tableMap,
} from './storage';
import { sampleTables } from './samples';
import type { StudioTable } from '../types';

const schema = (name: string): StudioTable => ({ id: name, name, kind: 'table', columns: [], rowCount: 1, sizeBytes: 4096, description: '' });

function deleteDb(): Promise<void> {
  return new Promise((resolve) => {
    const req = indexedDB.deleteDatabase(STUDIO_DB);
    req.onsuccess = req.onerror = req.onblocked = () => resolve();
  });
}

beforeEach(async () => {
  localStorage.clear();
  tableMap.clear();
  await deleteDb();
});
afterEach(() => vi.restoreAllMocks());

describe('local storage lists', () => {
  it('uses the defaults when nothing is stored', () => {
    expect(loadVaultList()).toEqual(DEFAULT_VAULTS);
    expect(loadTableList()).toEqual(sampleTables());
  });

  it.each([
    ['not JSON', '{oops'],
    ['not an array', '{"a":1}'],
    ['an element of the wrong shape', JSON.stringify([schema('ok'), { name: 'x' }])],
  ])('treats a stored table list that is %s as absent, with a warning', (_n, raw) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(TABLES_KEY, raw);
    expect(loadTableList()).toEqual(sampleTables());
    expect(warn).toHaveBeenCalled();
  });

  it('keeps a well-formed stored list, an empty one included', () => {
    localStorage.setItem(TABLES_KEY, JSON.stringify([schema('mine')]));
    expect(loadTableList().map((t) => t.name)).toEqual(['mine']);
    localStorage.setItem(TABLES_KEY, '[]');
    expect(loadTableList()).toEqual([]);
    localStorage.setItem(VAULT_LIST_KEY, '["a.quorv", 3]');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(loadVaultList()).toEqual(DEFAULT_VAULTS);
  });
});

describe('IndexedDB tables', () => {
  it('writes tables and reads them back into the map, "__proto__" as an ordinary name', async () => {
    const row = Object.assign(Object.create(null), JSON.parse('{"__proto__": 5, "id": 1}'));
    await persistTable(schema('__proto__'), [row]);
    await persistTable(schema('Plain'), []);
    tableMap.clear();
    await loadCustomTables();
    expect([...tableMap.keys()].sort()).toEqual(['__proto__', 'plain']);
    const back = tableMap.get('__proto__')!.rows[0];
    expect(Object.getPrototypeOf(back)).toBeNull();
    expect(back['__proto__']).toBe(5);
  });

  it('skips stored records of the wrong shape with a warning', async () => {
    await persistTable(schema('good'), []);
    await new Promise<void>((resolve) => {
      const open = indexedDB.open(STUDIO_DB, 1);
      open.onsuccess = () => {
        const tx = open.result.transaction(CUSTOM_TABLES_STORE, 'readwrite');
        tx.objectStore(CUSTOM_TABLES_STORE).put({ name: 'bad', schema: { name: 'bad' }, rows: [] });
        tx.objectStore(CUSTOM_TABLES_STORE).put({ name: 'worse', schema: schema('worse'), rows: [1] });
        tx.oncomplete = () => {
          open.result.close();
          resolve();
        };
      };
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    tableMap.clear();
    await loadCustomTables();
    expect([...tableMap.keys()]).toEqual(['good']);
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe('removing stored tables', () => {
  it('drops the named tables from the map and from IndexedDB, whatever their case, and keeps the rest', async () => {
    await persistTable(schema('People'), []);
    await persistTable(schema('audit_log'), []);
    await persistTable(schema('kept'), []);
    await removeStoredTables(['PEOPLE', 'audit_log', 'world_economic_indicators']);
    expect([...tableMap.keys()]).toEqual(['kept']);
    tableMap.clear();
    await loadCustomTables();
    expect([...tableMap.keys()]).toEqual(['kept']);
  });
});
