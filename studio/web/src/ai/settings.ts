// Inference settings: the stored record, the provider and model tables, and the
// small pure rules (provider address, in-page row choice) that generation uses.

export type ActiveBackend =
  | 'webgpu'
  | 'ollama'
  | 'bundled-llama'
  | 'cloud'
  | 'wasm-semantic'
  | 'ternary-bench';

export const TERNARY_BACKEND: ActiveBackend = 'ternary-bench';

export type CloudProviderId = 'groq' | 'openrouter' | 'custom';

export interface CustomModelSettings {
  enabled: boolean;
  id: string;
  name: string;
  baseFamily: 'qwen' | 'smollm' | 'llama' | 'gemma' | 'custom';
  format: 'gguf' | 'webllm' | 'onnx' | 'safetensors';
  weightsUrlOrPath: string;
  contextWindow: number;
  systemPrompt: string;
  temperature: number;
}

export interface CloudSettings {
  provider: CloudProviderId;
  apiKey: string;
  endpoint: string;
  model: string;
}

export interface AiEngineSettings {
  activeBackend: ActiveBackend;
  isNeuralInferenceEnabled: boolean;
  selectedModelId: string;
  ollamaEndpoint: string;
  llamaServerUrl: string;
  bundledLlamaThreads: number;
  webGpuCacheSizeMb: number;
  temperature: number;
  topP: number;
  maxTokens: number;
  customModel: CustomModelSettings;
  cloud: CloudSettings;
}

export const AI_SETTINGS_KEY = 'quorvel_ai_engine_settings_v1';
export const AI_SETTINGS_EVENT = 'quorvel:ai-settings-changed';

// Host forms that the desktop window's connect policy admits.
export const DEFAULT_OLLAMA_ENDPOINT = 'http://localhost:11434';
export const DEFAULT_LLAMA_SERVER_URL = 'http://localhost:8080';

export interface CloudProvider {
  id: CloudProviderId;
  name: string;
  defaultEndpoint: string;
  defaultModel: string;
  recommendedModels: string[];
  keyPage: string;
}

export const CLOUD_PROVIDERS: CloudProvider[] = [
  {
    id: 'groq',
    name: 'Groq LPU (Ultra-Fast 500+ tok/s)',
    defaultEndpoint: 'https://api.groq.com/openai/v1',
    defaultModel: 'llama-3.2-3b-preview',
    recommendedModels: ['llama-3.2-3b-preview', 'llama-3.3-70b-versatile', 'qwen-2.5-32b'],
    keyPage: 'https://console.groq.com/keys',
  },
  {
    id: 'openrouter',
    name: 'OpenRouter (Free Tier Hub)',
    defaultEndpoint: 'https://openrouter.ai/api/v1',
    defaultModel: 'qwen/qwen-2.5-7b-instruct:free',
    recommendedModels: [
      'qwen/qwen-2.5-7b-instruct:free',
      'meta-llama/llama-3.2-3b-instruct:free',
      'deepseek/deepseek-r1:free',
    ],
    keyPage: 'https://openrouter.ai/keys',
  },
  {
    id: 'custom',
    name: 'Custom Endpoint',
    defaultEndpoint: '',
    defaultModel: '',
    recommendedModels: [],
    keyPage: '',
  },
];

// Announcements on choosing a provider (the openrouter one names the hub, not the tier).
export const PROVIDER_SELECTED_TEXT: Record<'groq' | 'openrouter', string> = {
  groq: 'Selected Groq LPU (Ultra-Fast 500+ tok/s)',
  openrouter: 'Selected OpenRouter (Free Models Hub)',
};

export const OPENROUTER_REFERER = 'https://quorveldb.dev';
export const OPENROUTER_TITLE = 'Quorvel Studio';

export interface ModelProfile {
  id: string;
  name: string;
  size: string;
  diskMb: number;
  ramMinGb: number;
  ramRecGb: number;
  webGpu: boolean;
  llamaCpp: boolean;
  trainingStarter: boolean;
  description: string;
  bestFor: string;
}

export const MODEL_PROFILES: ModelProfile[] = [
  { id: 'smollm2:135m', name: 'SmolLM2-135M', size: '~120 MB', diskMb: 120, ramMinGb: 1, ramRecGb: 2, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Tiny instruction model that loads in seconds.', bestFor: 'Quick demos and low-memory laptops' },
  { id: 'smollm2:360m', name: 'SmolLM2-360M', size: '~230 MB', diskMb: 230, ramMinGb: 2, ramRecGb: 4, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Small model with steadier answers.', bestFor: 'Short factual replies' },
  { id: 'qwen2.5:0.5b', name: 'Qwen2.5-0.5B', size: '~390 MB', diskMb: 390, ramMinGb: 2, ramRecGb: 4, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Balanced multilingual starter model.', bestFor: 'Everyday chat and grounded answers' },
  { id: 'qwen2.5:1.5b', name: 'Qwen2.5-1.5B', size: '~980 MB', diskMb: 980, ramMinGb: 4, ramRecGb: 8, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Stronger reasoning at a moderate size.', bestFor: 'Summaries and longer answers' },
  { id: 'smollm2:1.7b', name: 'SmolLM2-1.7B', size: '~1.1 GB', diskMb: 1100, ramMinGb: 4, ramRecGb: 8, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Largest SmolLM2 release.', bestFor: 'Fine-tuning on domain data' },
  { id: 'llama3.2:1b', name: 'Llama-3.2-1B', size: '~1.3 GB', diskMb: 1300, ramMinGb: 4, ramRecGb: 8, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Compact general-purpose model.', bestFor: 'General assistants' },
  { id: 'gemma2:2b', name: 'Gemma-2-2B', size: '~1.6 GB', diskMb: 1600, ramMinGb: 6, ramRecGb: 8, webGpu: true, llamaCpp: true, trainingStarter: true, description: 'Capable 2B model.', bestFor: 'Careful writing tasks' },
  { id: 'phi3.5:mini', name: 'Phi-3.5-mini-3.8B', size: '~2.4 GB', diskMb: 2400, ramMinGb: 8, ramRecGb: 12, webGpu: false, llamaCpp: true, trainingStarter: false, description: 'Largest profile; runs through llama.cpp or the model runner.', bestFor: 'Reasoning on desktop machines' },
];

export interface InPageChatModel {
  profileId: string;
  repository: string;
  label: string;
  sizeMb: number;
}

// The only repositories the in-page chat ever asks the model hub for.
export const IN_PAGE_CHAT_MODELS: InPageChatModel[] = [
  { profileId: 'smollm2:135m', repository: 'HuggingFaceTB/SmolLM2-135M-Instruct', label: 'SmolLM2 135M Instruct', sizeMb: 120 },
  { profileId: 'smollm2:360m', repository: 'HuggingFaceTB/SmolLM2-360M-Instruct', label: 'SmolLM2 360M Instruct', sizeMb: 275 },
  { profileId: 'qwen2.5:0.5b', repository: 'onnx-community/Qwen2.5-0.5B-Instruct', label: 'Qwen2.5 0.5B Instruct', sizeMb: 390 },
  { profileId: 'qwen2.5:1.5b', repository: 'onnx-community/Qwen2.5-1.5B-Instruct', label: 'Qwen2.5 1.5B Instruct', sizeMb: 1200 },
];

export const DEFAULT_IN_PAGE_ID = 'qwen2.5:0.5b';

/** The in-page row for a model id; anything without its own row runs the default row. */
export function pickInPageModel(id: string | undefined | null): InPageChatModel {
  const row = IN_PAGE_CHAT_MODELS.find((m) => m.profileId === id);
  return row ?? IN_PAGE_CHAT_MODELS.find((m) => m.profileId === DEFAULT_IN_PAGE_ID)!;
}

/** Removes the chat-template end markers a small model may leave in its text. */
export function stripEndMarkers(text: string): string {
  return text.split('<|im_end|>').join('').split('<|endoftext|>').join('').trim();
}

/** The chat-completions address of an OpenAI-compatible provider base address. */
export function cloudChatUrl(endpoint: string): string {
  const base = endpoint.trim().replace(/\/+$/, '');
  return base.endsWith('/chat/completions') ? base : `${base}/chat/completions`;
}

/** Request headers for a provider: the key goes only into its own provider's request. */
export function cloudHeaders(cloud: CloudSettings): Record<string, string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (cloud.apiKey) headers.Authorization = `Bearer ${cloud.apiKey}`;
  if (cloud.provider === 'openrouter') {
    headers['HTTP-Referer'] = OPENROUTER_REFERER;
    headers['X-Title'] = OPENROUTER_TITLE;
  }
  return headers;
}

export function defaultAiEngineSettings(): AiEngineSettings {
  return {
    activeBackend: 'webgpu',
    isNeuralInferenceEnabled: true,
    selectedModelId: 'qwen2.5:0.5b',
    ollamaEndpoint: DEFAULT_OLLAMA_ENDPOINT,
    llamaServerUrl: DEFAULT_LLAMA_SERVER_URL,
    bundledLlamaThreads: 4,
    webGpuCacheSizeMb: 1024,
    temperature: 0.7,
    topP: 0.9,
    maxTokens: 512,
    customModel: {
      enabled: false,
      id: 'custom:user-slm',
      name: 'My Custom Trained SLM',
      baseFamily: 'qwen',
      format: 'gguf',
      weightsUrlOrPath: '',
      contextWindow: 4096,
      systemPrompt: 'You are a specialized Sovereign SLM trained on QuorvelDB proprietary datasets.',
      temperature: 0.6,
    },
    cloud: {
      provider: 'groq',
      apiKey: '',
      endpoint: CLOUD_PROVIDERS[0].defaultEndpoint,
      model: CLOUD_PROVIDERS[0].defaultModel,
    },
  };
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Copies only the known fields whose stored type matches the default's, so a damaged
// or foreign record can never put a wrong kind of value into the settings.
function mergeKnown<T extends object>(defaults: T, stored: unknown): T {
  const out = { ...defaults } as Record<string, unknown>;
  if (!isPlainObject(stored)) return out as T;
  for (const key of Object.keys(defaults)) {
    if (!Object.prototype.hasOwnProperty.call(stored, key)) continue;
    const def = (defaults as Record<string, unknown>)[key];
    const val = stored[key];
    if (isPlainObject(def)) continue;
    if (typeof val === typeof def && !(typeof val === 'number' && !Number.isFinite(val))) out[key] = val;
  }
  return out as T;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** Reads the settings; a stored key is scrubbed from storage and never answered. */
export function loadAiEngineSettings(): AiEngineSettings {
  const defaults = defaultAiEngineSettings();
  const store = storage();
  if (!store) return defaults;
  let parsed: unknown = null;
  try {
    const raw = store.getItem(AI_SETTINGS_KEY);
    if (raw === null) return defaults;
    parsed = JSON.parse(raw);
  } catch (e) {
    console.warn('[AiSettings] Stored settings unreadable, using defaults:', (e as Error).message);
    return defaults;
  }
  if (!isPlainObject(parsed)) return defaults;
  const settings = mergeKnown(defaults, parsed);
  settings.customModel = mergeKnown(defaults.customModel, parsed.customModel);
  settings.cloud = mergeKnown(defaults.cloud, parsed.cloud);
  if (settings.cloud.apiKey !== '') {
    settings.cloud.apiKey = '';
    try {
      store.setItem(AI_SETTINGS_KEY, JSON.stringify(settings));
    } catch (e) {
      console.warn('Failed to persist AI engine settings:', (e as Error).message);
    }
  }
  return settings;
}

/** Stores the settings without the key and announces them, key included, to the page. */
export function saveAiEngineSettings(settings: AiEngineSettings): void {
  const stored: AiEngineSettings = { ...settings, cloud: { ...settings.cloud, apiKey: '' } };
  try {
    storage()?.setItem(AI_SETTINGS_KEY, JSON.stringify(stored));
  } catch (e) {
    console.warn('Failed to persist AI engine settings:', (e as Error).message);
  }
  if (typeof window !== 'undefined') {
    window.dispatchEvent(new CustomEvent(AI_SETTINGS_EVENT, { detail: settings }));
  }
}

// The key lives only here, for the page's life, so that the chat and the vault can use
// what the settings screen was given without it ever being stored.
let memoryCloudKey = '';
export function rememberCloudKey(key: string): void {
  memoryCloudKey = key;
}
export function currentCloudKey(): string {
  return memoryCloudKey;
}

/** The settings with the in-memory key filled in. */
export function activeAiEngineSettings(): AiEngineSettings {
  const s = loadAiEngineSettings();
  s.cloud.apiKey = memoryCloudKey;
  return s;
}
