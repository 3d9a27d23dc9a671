import { afterEach, describe, expect, it, vi } from 'vitest';
import { datasetTooLargeText, postDataset, ServiceError } from './forgeApi';

afterEach(() => vi.unstubAllGlobals());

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
});
