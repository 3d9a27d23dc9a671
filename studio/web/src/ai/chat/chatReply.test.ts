import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTextGeneratorFactory } from '../generate';
import { AiEngineSettings, defaultAiEngineSettings } from '../settings';
import { answerFromRetrieval, AUTO_SELECT, buildModelList, chatReply, ChatModelEntry, ChunkSearch, CLOUD_KEY_NOTICE, probeRunnerAtStart } from './chatReply';
import { learnFact, knowledgeSavedMessage } from './learned';
import { LearnedMemory, parseTeaching, RecallInfo } from './teaching';

type Call = { url: string; body?: unknown; headers?: Record<string, string> };
let calls: Call[];
let routes: Record<string, (body: unknown) => Response | Promise<Response>>;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
const refused = () => Promise.reject(new TypeError('Failed to fetch'));

beforeEach(() => {
  calls = [];
  routes = {};
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const body = init?.body ? JSON.parse(init.body as string) : undefined;
    calls.push({ url, body, headers: init?.headers as Record<string, string> });
    const key = Object.keys(routes).find((r) => url.endsWith(r));
    return key ? routes[key](body) : refused();
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setTextGeneratorFactory(null);
});

const settings = (change: (s: AiEngineSettings) => void = () => undefined) => {
  const s = defaultAiEngineSettings();
  change(s);
  return s;
};
const fact = (text: string): LearnedMemory => ({
  id: 'mem_1', fact: text, category: 'Operations & Schedule', entities: ['Klinik'], relation: 'CLINIC_OPS', timestamp: 1,
  sqlTable: 'sys_learned_memories', wasmStoreId: 1, wasmStoreElapsedMs: 0.2, wasmStoreEngine: 'page-bm25',
});
const recall: RecallInfo = { memory: fact('Klinik buka jam 8 pagi'), engine: 'keyword-fallback', elapsedMs: 0.5 };
const auto: ChatModelEntry = { id: AUTO_SELECT, name: AUTO_SELECT, source: 'auto' };
const noChunks: ChunkSearch = async () => [];
const chunks: ChunkSearch = async () => [
  { record: { text: 'Klinik dibuka setiap hari.', docId: 'doc_1' }, score: 0.62 },
  { record: { text: '   ', docId: 'doc_2' }, score: 0.9 },
  { record: { text: 'Low match text', docId: 'doc_3' }, score: 0.15 },
];

describe('teaching in the chat', () => {
  it('stores the fact with its category and tags and answers the knowledge-saved message', async () => {
    const stored: unknown[][] = [];
    const teaching = parseTeaching('remember: klinik tutup pada hari Ahad')!;
    const m = await learnFact(teaching, async (...args) => { stored.push(args); return { id: 9, elapsedMs: 0.42, engine: 'page-bm25' }; }, 1234);
    expect(m).toMatchObject({ id: 'mem_1234', category: 'Operations & Schedule', relation: 'CLINIC_OPS', wasmStoreId: 9, sqlTable: 'sys_learned_memories' });
    expect(stored).toEqual([['klinik tutup pada hari Ahad', 0.85, ['Operations & Schedule', 'CLINIC_OPS', 'Klinik']]]);
    expect(knowledgeSavedMessage(m)).toContain('Knowledge saved');
    expect(calls).toEqual([]);
  });
});

describe('chatReply', () => {
  it('a trained model answers through the training service', async () => {
    routes['/api/training/infer'] = () => json({ answer: 'Jawapan LoRA', device: 'cpu', generatedTokenCount: 5 });
    const r = await chatReply('Apa waktu buka?', { id: 'qiv-lite', name: 'QIV Lite', trained: true, source: 'extra' }, 0.7, 128, recall, '', { settings: settings(), search: noChunks });
    expect(r).toMatchObject({ content: 'Jawapan LoRA', tokens: 5, engine: 'Local LoRA (cpu)' });
    expect(calls[0].body).toEqual({ modelId: 'qiv-lite', prompt: 'Stored context: Klinik buka jam 8 pagi\n\nApa waktu buka?', maxNewTokens: 128 });
  });

  it.each([
    ['an error answer', () => json({ error: 'adapter missing' }, 500), 'Model tempatan tidak dapat dijalankan: adapter missing'],
    ['a refused connection', refused, 'Model tempatan tidak dapat dijalankan: Failed to fetch'],
  ])('a trained model with %s gives the failure text', async (_name, answer, text) => {
    routes['/api/training/infer'] = answer;
    const r = await chatReply('q', { id: 'm', name: 'm', trained: true, source: 'extra' }, 0.7, 64, null, '', { settings: settings(), search: noChunks });
    expect(r).toMatchObject({ content: text, engine: 'Local LoRA unavailable' });
  });

  it('groq without a key gives the key notice and sends nothing', async () => {
    const r = await chatReply('hi', auto, 0.7, 64, null, '', { settings: settings((s) => { s.activeBackend = 'cloud'; }), search: noChunks });
    expect(r.content).toBe(CLOUD_KEY_NOTICE);
    expect(calls).toEqual([]);
  });

  it('openrouter without a key still asks the provider, with its two headers', async () => {
    routes['/chat/completions'] = () => json({ choices: [{ message: { content: 'free tier' } }], usage: { total_tokens: 12 } });
    const s = settings((x) => { x.activeBackend = 'cloud'; x.cloud = { provider: 'openrouter', apiKey: '', endpoint: 'https://openrouter.ai/api/v1', model: 'qwen/qwen-2.5-7b-instruct:free' }; });
    const r = await chatReply('hi', auto, 0.7, 64, null, '', { settings: s, search: noChunks });
    expect(r).toMatchObject({ content: 'free tier', tokens: 12, engine: 'Cloud Hybrid (OPENROUTER — qwen/qwen-2.5-7b-instruct:free)' });
    expect(calls[0].headers).toMatchObject({ 'HTTP-Referer': 'https://quorveldb.dev', 'X-Title': 'Quorvel Studio' });
    expect(calls[0].headers).not.toHaveProperty('Authorization');
  });

  it('the runner gets the recalled fact in its prompt and is named with its model', async () => {
    routes['/api/tags'] = () => json({ models: [{ name: 'llama3.2:1b' }, { model: 'qwen2.5:0.5b' }] });
    routes['/api/generate'] = () => json({ response: 'Jam 8 pagi.', eval_count: 4, total_duration: 2_000_000 });
    const r = await chatReply('Bila klinik buka?', auto, 0.3, 99, recall, 'Be brief', { settings: settings((s) => { s.activeBackend = 'ollama'; }), search: noChunks });
    expect(r.engine).toBe('Ollama (llama3.2:1b)');
    expect(r.content).toContain('Jam 8 pagi.');
    expect(r).toMatchObject({ tokens: 4, latency: 2 });
    const generate = calls.find((c) => c.url.endsWith('/api/generate'))!;
    expect(generate.body).toEqual({ model: 'llama3.2:1b', prompt: 'Stored context: Klinik buka jam 8 pagi\n\nBila klinik buka?', system: 'Be brief', stream: false, options: { temperature: 0.3, num_predict: 99 } });
  });

  it('with every backend down the answer is made of retrieved records', async () => {
    const r = await chatReply('Bila klinik buka?', auto, 0.7, 64, null, '', { settings: settings((s) => { s.activeBackend = 'bundled-llama'; }), search: chunks });
    expect(r.engine).toBe('Retrieval only');
    expect(r.content).toContain('62.0% match');
    expect(r.content).toContain('Klinik dibuka setiap hari.');
    expect(r.content).not.toContain('Low match text');
    expect(r.content).toContain('composed only from retrieved records');
  });

  it('an in-page failure on the webgpu backend gives the notice and the retrieval answer', async () => {
    const r = await chatReply('Bila klinik buka?', auto, 0.7, 64, recall, '', { settings: settings(), search: chunks });
    expect(r.content).toMatch(/^_In-page model unavailable: /);
    expect(r.content).toContain('Klinik dibuka setiap hari.');
    expect(r.content).toContain('Klinik buka jam 8 pagi');
  });

  it('with every backend down and a recalled fact the answer is the memory record', async () => {
    const r = await chatReply('Bila klinik buka?', auto, 0.7, 64, { ...recall, score: 0.0325 }, '', { settings: settings((s) => { s.activeBackend = 'ollama'; }), search: chunks });
    expect(r.content).toContain('Klinik buka jam 8 pagi');
    expect(r.content).toContain('score 0.0325');
  });
});

describe('Retrieval Only', () => {
  // Every way out answers, so a request would be noticed: the runner, the chat server, the
  // cloud provider and the training service all have routes here.
  const everyRoute = () => {
    routes['/api/tags'] = () => json({ models: [{ name: 'llama3.2:1b' }] });
    routes['/api/generate'] = () => json({ response: 'from the runner' });
    routes['/chat/completions'] = () => json({ choices: [{ message: { content: 'from a server' } }] });
    routes['/api/training/infer'] = () => json({ answer: 'from the LoRA' });
  };
  const trained: ChatModelEntry = { id: 'qiv-lite', name: 'QIV Lite', trained: true, source: 'extra' };
  const runner: ChatModelEntry = { id: 'llama3.2:1b', name: 'llama3.2:1b', source: 'ollama' };

  it.each<[string, (s: AiEngineSettings) => void, ChatModelEntry]>([
    ['"Retrieval Only" chosen, Auto-Select', (s) => { s.activeBackend = 'wasm-semantic'; }, auto],
    ['"Retrieval Only" chosen, a runner model', (s) => { s.activeBackend = 'wasm-semantic'; }, runner],
    ['"Retrieval Only" chosen, a trained model', (s) => { s.activeBackend = 'wasm-semantic'; }, trained],
    ['generation off on the runner', (s) => { s.activeBackend = 'ollama'; s.isNeuralInferenceEnabled = false; }, runner],
    ['generation off on the cloud', (s) => { s.activeBackend = 'cloud'; s.cloud.apiKey = 'k'; s.isNeuralInferenceEnabled = false; }, auto],
    ['generation off in the page', (s) => { s.isNeuralInferenceEnabled = false; }, auto],
  ])('%s: answers from the vault and the fact with no request', async (_name, change, model) => {
    everyRoute();
    let generated = false;
    setTextGeneratorFactory(async () => {
      generated = true;
      return async () => [{ generated_text: 'from the page model' }];
    });
    const searched: string[] = [];
    const r = await chatReply('Bila klinik buka?', model, 0.7, 64, recall, 'Be brief', {
      settings: settings(change),
      search: async () => { throw new Error('the loading search was used'); },
      searchInPage: async (q, k) => { searched.push(`${q}/${k}`); return chunks(q, k); },
    });
    expect(calls).toEqual([]);
    expect(generated).toBe(false);
    expect(searched).toEqual(['Bila klinik buka?/4']);
    expect(r.engine).toBe('On-Device Retrieval Engine (extractive)');
    expect(r.content).toContain('Klinik dibuka setiap hari.');
    expect(r.content).toContain('Klinik buka jam 8 pagi');
  });

  it('asks no runner at the start of the chat', async () => {
    everyRoute();
    const saved: AiEngineSettings[] = [];
    const r = await probeRunnerAtStart(settings((s) => { s.activeBackend = 'wasm-semantic'; }), (s) => saved.push(s));
    expect(r).toMatchObject({ online: null, models: [] });
    expect(calls).toEqual([]);
    expect(saved).toEqual([]);
  });
});

describe('answerFromRetrieval', () => {
  it.each([
    ['nothing found, no fact', noChunks, null, 'No matching records'],
    ['nothing found, a fact', noChunks, recall, 'Klinik buka jam 8 pagi'],
    ['search fails, a fact', (async () => { throw new Error('idb'); }) as ChunkSearch, recall, 'Klinik buka jam 8 pagi'],
  ])('%s', async (_name, search, rec, expected) => {
    expect(await answerFromRetrieval('q', rec, search)).toContain(expected);
  });

  it('cuts a chunk at 700 characters', async () => {
    const long: ChunkSearch = async () => [{ record: { text: 'a'.repeat(800), docId: 'd' }, score: 0.5 }];
    const text = await answerFromRetrieval('q', null, long);
    expect(text).toContain('a'.repeat(700));
    expect(text).not.toContain('a'.repeat(701));
  });
});

describe('start probe and model list', () => {
  it('an offline runner with "ollama" stored switches to webgpu with qwen2.5:0.5b', async () => {
    const saved: AiEngineSettings[] = [];
    const r = await probeRunnerAtStart(settings((s) => { s.activeBackend = 'ollama'; s.selectedModelId = 'llama3.2:1b'; }), (s) => saved.push(s));
    expect(r.online).toBe(false);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ activeBackend: 'webgpu', selectedModelId: 'qwen2.5:0.5b' });
  });

  it('an online runner keeps the settings and lists its models', async () => {
    routes['/api/tags'] = () => json({ models: [{ name: 'llama3.2:1b' }] });
    const saved: AiEngineSettings[] = [];
    const r = await probeRunnerAtStart(settings((s) => { s.activeBackend = 'ollama'; }), (s) => saved.push(s));
    expect(r).toMatchObject({ online: true, models: ['llama3.2:1b'] });
    expect(saved).toEqual([]);
  });

  it('lists the forge model first, then custom, runner, extra and the remaining profiles', () => {
    const s = settings((x) => { x.customModel.enabled = true; });
    const list = buildModelList(s, ['llama3.2:1b'], [{ id: 'trained-1', name: 'Trained One' }, { id: 'qwen2.5:0.5b', name: 'dup' }], { id: 'forge-1', name: 'Forge One' });
    expect(list.slice(0, 6).map((m) => m.id)).toEqual(['forge-1', AUTO_SELECT, 'custom:user-slm', 'llama3.2:1b', 'trained-1', 'qwen2.5:0.5b']);
    expect(list.find((m) => m.id === 'trained-1')).toMatchObject({ trained: true, available: true });
    expect(list.find((m) => m.id === 'qwen2.5:0.5b')?.trained).toBe(false);
    expect(list.filter((m) => m.id === 'llama3.2:1b')).toHaveLength(1);
    expect(list).toHaveLength(2 + 1 + 1 + 1 + 8 - 1);
  });
});
