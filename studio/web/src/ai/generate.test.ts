import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectWebGpu, generateReply, runTernaryBenchmark, setTextGeneratorFactory, TextGeneratorFactory } from './generate';
import { AiEngineSettings, defaultAiEngineSettings } from './settings';

type Call = { url: string; init?: RequestInit };
let calls: Call[];

function fakeFetch(answer: (url: string) => Response | Promise<Response>) {
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return answer(url);
  });
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const settingsWith = (change: (s: AiEngineSettings) => void) => {
  const s = defaultAiEngineSettings();
  change(s);
  return s;
};

let factoryCalls: Array<{ repository: string; options: unknown; genOptions?: unknown }>;
const stubFactory = (reply: string | Error): TextGeneratorFactory => async (repository, options) => {
  const entry: (typeof factoryCalls)[number] = { repository, options };
  factoryCalls.push(entry);
  return async (messages, genOptions) => {
    entry.genOptions = genOptions;
    if (reply instanceof Error) throw reply;
    return [{ generated_text: [...messages, { role: 'assistant', content: reply }] }];
  };
};

beforeEach(() => {
  calls = [];
  factoryCalls = [];
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setTextGeneratorFactory(null);
});

describe('generateReply', () => {
  it.each([
    ['generation off', (s: AiEngineSettings) => { s.isNeuralInferenceEnabled = false; s.activeBackend = 'cloud'; }],
    ['retrieval-only backend', (s: AiEngineSettings) => { s.activeBackend = 'wasm-semantic'; }],
  ])('%s answers the retrieval-only text without any call', async (_name, change) => {
    fakeFetch(() => json({}));
    const prompt = 'q'.repeat(320);
    const r = await generateReply(prompt, 'sys', settingsWith(change));
    expect(r.backend).toBe('wasm-semantic');
    expect(r.modelUsed).toBe('On-Device Retrieval Engine (extractive)');
    expect(r.text).toContain('q'.repeat(300));
    expect(r.text).not.toContain('q'.repeat(301));
    expect(calls).toEqual([]);
  });

  it('ollama posts the generate request and reads its fields', async () => {
    fakeFetch(() => json({ response: 'Hi there', eval_count: 7, total_duration: 1_234_567_890 }));
    const r = await generateReply('hello', 'be brief', settingsWith((s) => { s.activeBackend = 'ollama'; s.ollamaEndpoint = 'http://localhost:11434/'; }));
    expect(r).toMatchObject({ text: 'Hi there', backend: 'ollama', modelUsed: 'qwen2.5:0.5b', latencyMs: 1235, tokensCount: 7 });
    expect(calls[0].url).toBe('http://localhost:11434/api/generate');
    expect(JSON.parse(calls[0].init!.body as string)).toEqual({
      model: 'qwen2.5:0.5b', system: 'be brief', prompt: 'hello', stream: false, options: { temperature: 0.7, top_p: 0.9, num_predict: 512 },
    });
  });

  it('an ollama failure falls to the in-page model', async () => {
    fakeFetch(() => json({ error: 'down' }, 500));
    setTextGeneratorFactory(stubFactory('From the page<|im_end|>'));
    const r = await generateReply('hello', '', settingsWith((s) => { s.activeBackend = 'ollama'; s.selectedModelId = 'phi3.5:mini'; }));
    expect(console.warn).toHaveBeenCalledWith('Ollama backend failed, using fallback:', expect.any(String));
    expect(r.text).toBe('From the page');
    expect(r.modelUsed).toBe('Qwen2.5 0.5B Instruct (WASM CPU SIMD)');
    expect(factoryCalls[0]).toMatchObject({ repository: 'onnx-community/Qwen2.5-0.5B-Instruct', options: { device: 'wasm', dtype: 'q4' } });
  });

  it('the in-page model caps tokens, floors temperature and samples only above the floor', async () => {
    setTextGeneratorFactory(stubFactory(''));
    const r = await generateReply('hello', '', settingsWith((s) => { s.selectedModelId = 'smollm2:135m'; s.temperature = 0; s.maxTokens = 1000; }));
    expect(r.text).toBe('(Model returned empty reply)');
    expect(factoryCalls[0].repository).toBe('HuggingFaceTB/SmolLM2-135M-Instruct');
    expect(factoryCalls[0].genOptions).toEqual({ max_new_tokens: 256, temperature: 0.01, do_sample: false, return_full_text: false });
  });

  it('an in-page failure names the repository', async () => {
    setTextGeneratorFactory(stubFactory(new Error('no adapter')));
    await expect(generateReply('hello', '', defaultAiEngineSettings())).rejects.toThrow(
      '"onnx-community/Qwen2.5-0.5B-Instruct" failed: no adapter. You can switch to Ollama / Cloud in Engine Hub.',
    );
  });

  it.each([
    ['an error status', () => json({}, 503)],
    ['an answer without content', () => json({ choices: [] })],
    ['a refused connection', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('the llama.cpp server with %s fails with its notice', async (_name, answer) => {
    fakeFetch(answer);
    await expect(generateReply('hi', '', settingsWith((s) => { s.activeBackend = 'bundled-llama'; s.llamaServerUrl = 'http://localhost:8080/'; }))).rejects.toThrow(
      'llama.cpp server unreachable at http://localhost:8080. Start it with: llama-server -m <model.gguf> --port 8080 (or switch backend in Engine Hub).',
    );
  });

  it('the llama.cpp server answer names its model', async () => {
    fakeFetch(() => json({ choices: [{ message: { content: 'ok' } }], model: 'tiny.gguf', usage: { completion_tokens: 3 } }));
    const r = await generateReply('hi', 'sys', settingsWith((s) => { s.activeBackend = 'bundled-llama'; }));
    expect(r).toMatchObject({ text: 'ok', modelUsed: 'tiny.gguf', tokensCount: 3 });
    expect(JSON.parse(calls[0].init!.body as string)).toEqual({ messages: [{ role: 'system', content: 'sys' }, { role: 'user', content: 'hi' }], temperature: 0.7, max_tokens: 512 });
  });

  it('the cloud answer names model and provider; its failure raises the provider message', async () => {
    const cloud = settingsWith((s) => { s.activeBackend = 'cloud'; s.cloud.apiKey = 'k'; });
    fakeFetch(() => json({ choices: [{ message: { content: 'fast' } }], usage: { total_tokens: 42 } }));
    expect(await generateReply('hi', 'sys', cloud)).toMatchObject({ text: 'fast', modelUsed: 'llama-3.2-3b-preview (GROQ)', tokensCount: 42 });
    expect(calls[0].url).toBe('https://api.groq.com/openai/v1/chat/completions');
    fakeFetch(() => json({ error: { message: 'Invalid API Key' } }, 401));
    await expect(generateReply('hi', 'sys', cloud)).rejects.toThrow('Invalid API Key');
    fakeFetch(() => new Response('', { status: 502, statusText: 'Bad Gateway' }));
    await expect(generateReply('hi', 'sys', cloud)).rejects.toThrow('HTTP 502: Bad Gateway');
    expect(JSON.stringify((console.warn as unknown as { mock: { calls: unknown[] } }).mock.calls)).not.toContain('"k"');
  });
});

describe('runTernaryBenchmark', () => {
  it('is deterministic and reports a rate', () => {
    const a = runTernaryBenchmark(2);
    const b = runTernaryBenchmark(2);
    expect(a.checksum).toBe(b.checksum);
    expect(a.gops).toBeGreaterThan(0);
  });
});

describe('detectWebGpu', () => {
  it.each([
    ['no GPU interface', undefined, { supported: false, error: 'WebGPU is not supported by this browser. Modern Chrome, Edge, or Brave is recommended.' }],
    ['no adapter', { requestAdapter: async () => null }, { supported: false, error: 'WebGPU adapter could not be initialized (no compatible GPU detected).' }],
    ['an adapter with a description', { requestAdapter: async () => ({ info: { description: 'Test GPU', vendor: 'v' } }) }, { supported: true, adapterName: 'Test GPU' }],
    ['an adapter with only a vendor', { requestAdapter: async () => ({ info: { description: '', device: '', vendor: 'acme' } }) }, { supported: true, adapterName: 'acme' }],
    ['an adapter without info', { requestAdapter: async () => ({}) }, { supported: true, adapterName: 'Standard GPU Accelerator' }],
  ])('%s', async (_name, gpu, expected) => {
    vi.stubGlobal('navigator', { ...navigator, gpu });
    expect(await detectWebGpu()).toEqual(expected);
  });
});
