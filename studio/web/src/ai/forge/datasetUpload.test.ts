import { afterEach, describe, expect, it, vi } from 'vitest';
import { datasetTooLargeText, postDataset, SERVICE_UNREACHABLE, ServiceError, UPLOAD_BUSY } from './forgeApi';
import { BUSY_RETRIES, serviceWaits } from '../../backend/fetchTimeout';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const MiB = 1048576;

// A JSONL file of exactly `bytes` bytes whose lines are full of quoted text: escaped as JSON
// it would be far larger than the file.
function quotedJsonl(bytes: number): Blob {
  const line = '{"instruction":"Say \\"hi\\" to \\"them\\"","output":"\\"hi\\", \\"them\\""}\n';
  const lines = Math.floor(bytes / line.length);
  const rest = bytes - lines * line.length;
  return new Blob([line.repeat(lines), ' '.repeat(rest)]);
}

function answering(status: number, body: unknown) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  return calls;
}

describe('the forge dataset upload', () => {
  it('sends a dataset of the shown maximum with quoted lines as the file it is', async () => {
    const calls = answering(200, { name: 'big.jsonl', rows: 3 });
    const file = quotedJsonl(25 * MiB);
    const profile = await postDataset<{ rows: number }>(
      { fileName: 'big data.jsonl', content: file, allowMissingOutput: true },
      25,
      'Dataset gagal disahkan',
      60000,
    );
    expect(profile.rows).toBe(3);
    expect(calls).toHaveLength(1);
    const { url, init } = calls[0];
    const query = new URL(url, 'http://127.0.0.1:3020').searchParams;
    expect(query.get('fileName')).toBe('big data.jsonl');
    expect(query.get('allowMissingOutput')).toBe('true');
    expect(query.has('source')).toBe(false);
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/octet-stream');
    expect(init.body).toBe(file);
    expect((init.body as Blob).size).toBe(25 * MiB);
  });

  it('sends exported text with its source in the query', async () => {
    const calls = answering(200, { rows: 1 });
    const text = '{"instruction":"a \\"b\\"","output":"c"}\n';
    await postDataset({ fileName: 'pairs.jsonl', content: text, source: { tableName: 'pairs' }, allowMissingOutput: false }, 25, 'x', 1000);
    const query = new URL(calls[0].url, 'http://127.0.0.1:3020').searchParams;
    expect(JSON.parse(query.get('source')!)).toEqual({ tableName: 'pairs' });
    expect(query.has('allowMissingOutput')).toBe(false);
    expect(await (calls[0].init.body as Blob).text()).toBe(text);
  });

  it('refuses a file over the maximum naming the limit, without sending it', async () => {
    const calls = answering(200, {});
    const over = postDataset({ fileName: 'x.jsonl', content: quotedJsonl(25 * MiB + 1), allowMissingOutput: false }, 25, 'x', 1000);
    await expect(over).rejects.toThrow(new ServiceError('Dataset melebihi had 25 MB'));
    expect(datasetTooLargeText(40)).toBe('Dataset melebihi had 40 MB');
    expect(calls).toHaveLength(0);
  });

  it("shows the service's refusal", async () => {
    answering(400, { error: 'Unsupported dataset format' });
    await expect(postDataset({ fileName: 'x.txt', content: 'x', allowMissingOutput: false }, 25, 'Dataset gagal disahkan', 1000)).rejects.toThrow(
      'Unsupported dataset format',
    );
  });

  // A service with no room for the body may answer and close while the window still sends it,
  // which the window sees as a network failure. Each case: how each try of the upload ends, and
  // whether the service answers its probe right after.
  const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
    new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });
  it.each([
    {
      name: 'a send cut short by a service that still answers is busy, and tried again',
      tries: ['reset', 'reset', 'ok'],
      probe: true,
      outcome: { rows: 2 },
      sends: 3,
    },
    { name: 'a 503 is tried again', tries: ['busy', 'ok'], probe: true, outcome: { rows: 2 }, sends: 2 },
    {
      name: 'a service that stays busy ends in the busy text',
      tries: ['reset'],
      probe: true,
      outcome: new ServiceError(UPLOAD_BUSY),
      sends: BUSY_RETRIES + 1,
    },
    {
      name: 'a failure with no service behind it is unreachable at once',
      tries: ['reset'],
      probe: false,
      outcome: new ServiceError(SERVICE_UNREACHABLE),
      sends: 1,
    },
  ])('$name', async ({ tries, probe, outcome, sends }) => {
    vi.useFakeTimers();
    const left = [...tries];
    let sent = 0;
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit = {}) => {
        if (url.includes('/api/training/capabilities')) {
          if (!probe) throw new TypeError('Failed to fetch');
          return json(200, { ready: true });
        }
        sent++;
        expect(await (init.body as Blob).text()).toBe('{"instruction":"a","output":"b"}\n');
        const next = left.length > 1 ? left.shift()! : left[0];
        if (next === 'reset') throw new TypeError('Failed to fetch');
        if (next === 'busy') return json(503, { error: UPLOAD_BUSY }, { 'Retry-After': '1' });
        return json(200, { rows: 2 });
      }),
    );
    const result = postDataset<{ rows: number }>(
      { fileName: 'x.jsonl', content: '{"instruction":"a","output":"b"}\n', allowMissingOutput: false },
      25,
      'Dataset gagal disahkan',
      1000,
    ).catch((e: unknown) => e);
    const waits = new Set<number>();
    for (let i = 0; i < 600; i++) {
      await vi.advanceTimersByTimeAsync(100);
      for (const w of serviceWaits.get()) waits.add(w.id);
    }
    expect(await result).toEqual(outcome);
    expect(sent).toBe(sends);
    expect(waits.size).toBe(sends - 1); // each try again was shown as a wait
  });
});
