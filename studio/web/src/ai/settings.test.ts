import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AI_SETTINGS_EVENT,
  AI_SETTINGS_KEY,
  cloudChatUrl,
  cloudHeaders,
  defaultAiEngineSettings,
  loadAiEngineSettings,
  pickInPageModel,
  saveAiEngineSettings,
  stripEndMarkers,
} from './settings';

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('settings storage', () => {
  it('answers the defaults when nothing is stored', () => {
    expect(loadAiEngineSettings()).toEqual(defaultAiEngineSettings());
  });

  it('a stored key is read back empty and the stored copy is rewritten without it', () => {
    const stored = defaultAiEngineSettings();
    stored.cloud.apiKey = 'gsk_secret';
    stored.activeBackend = 'cloud';
    localStorage.setItem(AI_SETTINGS_KEY, JSON.stringify(stored));
    const read = loadAiEngineSettings();
    expect(read.cloud.apiKey).toBe('');
    expect(read.activeBackend).toBe('cloud');
    expect(localStorage.getItem(AI_SETTINGS_KEY)).not.toContain('gsk_secret');
    expect(JSON.parse(localStorage.getItem(AI_SETTINGS_KEY)!).activeBackend).toBe('cloud');
  });

  it('a write never stores the key, yet its event carries it', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(AI_SETTINGS_EVENT, listener);
    const settings = defaultAiEngineSettings();
    settings.cloud.apiKey = 'sk-or-secret';
    settings.activeBackend = 'ollama';
    saveAiEngineSettings(settings);
    window.removeEventListener(AI_SETTINGS_EVENT, listener);
    expect(localStorage.getItem(AI_SETTINGS_KEY)).not.toContain('sk-or-secret');
    expect(seen).toHaveLength(1);
    expect((seen[0] as typeof settings).cloud.apiKey).toBe('sk-or-secret');
    expect(settings.cloud.apiKey).toBe('sk-or-secret');
    expect(loadAiEngineSettings().activeBackend).toBe('ollama');
  });

  it('a failed write warns without the settings', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
    });
    const settings = defaultAiEngineSettings();
    settings.cloud.apiKey = 'secret-key';
    saveAiEngineSettings(settings);
    expect(warn).toHaveBeenCalledWith('Failed to persist AI engine settings:', 'quota');
    expect(JSON.stringify(warn.mock.calls)).not.toContain('secret-key');
  });

  it.each<[string, string, (s: ReturnType<typeof defaultAiEngineSettings>) => void]>([
    ['not JSON', '{oops', () => undefined],
    ['an array', '[1,2]', () => undefined],
    ['null', 'null', () => undefined],
    ['a partial record', '{"temperature":0.2,"customModel":{"enabled":true}}', (s) => { s.temperature = 0.2; s.customModel.enabled = true; }],
    ['partial cloud fields', '{"cloud":{"provider":"openrouter"}}', (s) => { s.cloud.provider = 'openrouter'; }],
    ['wrong kinds of values', '{"maxTokens":"lots","cloud":"x","customModel":[1],"isNeuralInferenceEnabled":"no"}', () => undefined],
  ])('%s merges over the defaults', (_name, raw, change) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    localStorage.setItem(AI_SETTINGS_KEY, raw);
    const expected = defaultAiEngineSettings();
    change(expected);
    expect(loadAiEngineSettings()).toEqual(expected);
  });
});

describe('cloudChatUrl', () => {
  it.each([
    ['https://api.groq.com/openai/v1', 'https://api.groq.com/openai/v1/chat/completions'],
    ['https://api.groq.com/openai/v1/', 'https://api.groq.com/openai/v1/chat/completions'],
    ['https://my.host/v1/chat/completions', 'https://my.host/v1/chat/completions'],
    ['https://my.host/v1/chat/completions/', 'https://my.host/v1/chat/completions'],
  ])('%s posts to %s', (endpoint, url) => {
    expect(cloudChatUrl(endpoint)).toBe(url);
  });
});

describe('cloudHeaders', () => {
  it.each([
    ['groq with a key', { provider: 'groq', apiKey: 'k1' }, { 'Content-Type': 'application/json', Authorization: 'Bearer k1' }],
    ['groq without a key', { provider: 'groq', apiKey: '' }, { 'Content-Type': 'application/json' }],
    ['openrouter', { provider: 'openrouter', apiKey: 'k2' }, { 'Content-Type': 'application/json', Authorization: 'Bearer k2', 'HTTP-Referer': 'https://quorveldb.dev', 'X-Title': 'Quorvel Studio' }],
  ] as const)('%s', (_name, cloud, headers) => {
    expect(cloudHeaders({ endpoint: '', model: '', ...cloud })).toEqual(headers);
  });
});

describe('in-page model rows', () => {
  it.each([
    ['smollm2:135m', 'HuggingFaceTB/SmolLM2-135M-Instruct'],
    ['smollm2:360m', 'HuggingFaceTB/SmolLM2-360M-Instruct'],
    ['qwen2.5:1.5b', 'onnx-community/Qwen2.5-1.5B-Instruct'],
    ['phi3.5:mini', 'onnx-community/Qwen2.5-0.5B-Instruct'],
    ['custom:user-slm', 'onnx-community/Qwen2.5-0.5B-Instruct'],
    ['evil/repo-name', 'onnx-community/Qwen2.5-0.5B-Instruct'],
    ['', 'onnx-community/Qwen2.5-0.5B-Instruct'],
  ])('%j runs %s', (id, repository) => {
    expect(pickInPageModel(id).repository).toBe(repository);
  });

  it.each([
    ['Hello<|im_end|>', 'Hello'],
    ['  Hi <|endoftext|><|im_end|>  ', 'Hi'],
    ['a<|im_end|>b', 'ab'],
    ['<|im_start|>kept', '<|im_start|>kept'],
  ])('%j becomes %j', (raw, clean) => {
    expect(stripEndMarkers(raw)).toBe(clean);
  });
});
