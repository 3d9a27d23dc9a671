import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { databaseFileName, engineRowCount, engineTableRows, engineTablesWithRows } from './engineData';
import { resetDesktopDatabaseForTests } from './desktopDb';
import { catalogTables } from './engineTables';
import { setWasmEngineForTests } from './engineSeam';
import { readStudioExport, writeStudioExport } from '../data/imports';

// The window's engine, answering execute_sql from a table of replies.
function desktop(replies: Record<string, string>) {
  const sent: string[] = [];
  vi.stubGlobal('__QUORVEL_IPC__', {
    invoke: async (command: string, args: { sql?: string }) => {
      if (command === 'open_database') return 'Connected to QuorvelDB';
      sent.push(args.sql!);
      const reply = replies[args.sql!];
      if (reply === undefined) throw new Error(`Table 'gone' does not exist`);
      return reply;
    },
  });
  return sent;
}

beforeEach(() => resetDesktopDatabaseForTests());
afterEach(() => {
  setWasmEngineForTests(null);
  vi.unstubAllGlobals();
});

const notes = catalogTables(
  JSON.stringify([
    { name: 'notes', columns: [{ name: 'id', data_type: 'Integer', primary_key: true }, { name: 'body', data_type: 'Text' }] },
    { name: 'Odd Name', columns: [{ name: 'v', data_type: { Vector: 2 } }] },
  ]),
);

describe('engine rows', () => {
  it('counts, reads and quotes names as SQL needs them; a failure is the engine text', async () => {
    const sent = desktop({
      'SELECT COUNT(*) AS n FROM notes': '[{"columns":["n"],"values":[{"Integer":3}]}]',
      'SELECT * FROM "Odd Name" LIMIT 1000': '[{"columns":["v"],"values":[{"Vector":[0.5,1]}]}]',
    });
    expect(await engineRowCount('notes', 'a.quorv')).toBe(3);
    expect((await engineTableRows('Odd Name', 'a.quorv', 1000)).map((r) => ({ ...r }))).toEqual([{ v: [0.5, 1] }]);
    await expect(engineRowCount('gone', 'a.quorv')).rejects.toThrow("Table 'gone' does not exist");
    expect(sent).toEqual(['SELECT COUNT(*) AS n FROM notes', 'SELECT * FROM "Odd Name" LIMIT 1000', 'SELECT COUNT(*) AS n FROM gone']);
  });

  it('never takes the demo interpreter for an engine', async () => {
    // No shell, no module and no service: the SELECT would run on the page's samples.
    vi.stubGlobal('fetch', vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(engineRowCount('world_economic_indicators', 'production.quorv')).rejects.toThrow("No engine runs this page's SQL");
  });

  it('exports every engine table with all its rows under the database file name', async () => {
    desktop({
      'SELECT * FROM notes': '[{"columns":["id","body"],"values":[{"Integer":1},{"Text":"één"}]},{"columns":["id","body"],"values":[{"Integer":2},"Null"]}]',
      'SELECT * FROM "Odd Name"': '[]',
    });
    const map = await engineTablesWithRows(notes, '/home/me/data/team.quorv');
    const out = writeStudioExport(databaseFileName('/home/me/data/team.quorv'), [], map, new Date(0));
    expect(out.fileName).toBe('team.quorvstudio.json');
    expect(out.rowCount).toBe(2);
    const read = readStudioExport(out.text);
    expect(read.vaultName).toBe('team.quorv');
    expect(read.tables.map((t) => [t.schema.name, t.schema.rowCount, t.rows.length])).toEqual([
      ['notes', 2, 2],
      ['Odd Name', 0, 0],
    ]);
    expect(read.tables[0].rows.map((r) => ({ ...r }))).toEqual([{ id: 1, body: 'één' }, { id: 2, body: null }]);
    const schema = JSON.parse(out.text).schemas[0];
    expect(schema).not.toHaveProperty('inEngine');
    // The engine reports no size: the schema carries that of the rows as written.
    expect(schema.sizeBytes).toBe(new TextEncoder().encode(JSON.stringify([{ id: 1, body: 'één' }, { id: 2, body: null }])).length);
  });

  it.each([
    ['/home/me/data/team.quorv', 'team.quorv'],
    ['C:\\data\\x.quorv', 'x.quorv'],
    ['notes.quorv', 'notes.quorv'],
    [':memory:', ':memory:'],
    ['dir/', 'dir'],
  ])('the database name of %j is %j', (path, name) => {
    expect(databaseFileName(path)).toBe(name);
  });
});
