// The one text-generation function every AI screen uses, and the backend probes and
// tests of the inference settings.
import { fetchWithTimeout } from '../backend/fetchTimeout';
import {
  AiEngineSettings,
  CloudSettings,
  cloudChatUrl,
  cloudHeaders,
  DEFAULT_LLAMA_SERVER_URL,
  DEFAULT_OLLAMA_ENDPOINT,
  MODEL_PROFILES,
  pickInPageModel,
  stripEndMarkers,
  InPageChatModel,
} from './settings';

export interface GenerationResult {
  text: string;
  backend: string;
  modelUsed: string;
  latencyMs: number;
  tokensCount: number;
}

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export const RETRIEVAL_ONLY_MODEL = 'On-Device Retrieval Engine (extractive)';

/** Generation switched off or "Retrieval Only" chosen: answers come from retrieval in the page alone. */
export function isRetrievalOnly(settings: Pick<AiEngineSettings, 'isNeuralInferenceEnabled' | 'activeBackend'>): boolean {
  return !settings.isNeuralInferenceEnabled || settings.activeBackend === 'wasm-semantic';
}

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const elapsedSince = (start: number) => Math.round(performance.now() - start);
const quarterLength = (text: string) => Math.round(text.length / 4);
const trimSlash = (url: string) => url.trim().replace(/\/+$/, '');

export function ollamaBase(settings: Pick<AiEngineSettings, 'ollamaEndpoint'>): string {
  return trimSlash(settings.ollamaEndpoint || DEFAULT_OLLAMA_ENDPOINT);
}
export function llamaBase(settings: Pick<AiEngineSettings, 'llamaServerUrl'>): string {
  return trimSlash(settings.llamaServerUrl || DEFAULT_LLAMA_SERVER_URL);
}

function messagesOf(prompt: string, systemPrompt: string): ChatMessage[] {
  return systemPrompt ? [{ role: 'system', content: systemPrompt }, { role: 'user', content: prompt }] : [{ role: 'user', content: prompt }];
}

async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const body: unknown = await res.json();
    return body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

function firstChoiceContent(body: Record<string, unknown>): string | undefined {
  const choices = body.choices;
  if (!Array.isArray(choices) || !choices[0] || typeof choices[0] !== 'object') return undefined;
  const message = (choices[0] as Record<string, unknown>).message;
  return message && typeof message === 'object' ? str((message as Record<string, unknown>).content) : undefined;
}

function usageField(body: Record<string, unknown>, field: string): number | undefined {
  const usage = body.usage;
  return usage && typeof usage === 'object' ? num((usage as Record<string, unknown>)[field]) : undefined;
}

function errorField(body: Record<string, unknown>): string | undefined {
  const error = body.error;
  if (typeof error === 'string') return error;
  return error && typeof error === 'object' ? str((error as Record<string, unknown>).message) : undefined;
}

/** The model names a local model runner lists, or null when it does not answer. */
export async function listOllamaModels(endpoint: string, ms = 2000): Promise<string[] | null> {
  try {
    const res = await fetchWithTimeout(`${trimSlash(endpoint || DEFAULT_OLLAMA_ENDPOINT)}/api/tags`, {}, ms);
    if (!res.ok) return null;
    const body = await readJson(res);
    const models = Array.isArray(body.models) ? body.models : [];
    return models
      .map((m) => (m && typeof m === 'object' ? str((m as Record<string, unknown>).name) ?? str((m as Record<string, unknown>).model) : undefined))
      .filter((n): n is string => !!n);
  } catch {
    return null;
  }
}

export function retrievalOnlyText(prompt: string): string {
  return (
    '**Retrieval-only mode** (neural generation is switched off).\n\n' +
    'The on-device retrieval engine answered without a language model. Your request was:\n\n' +
    `\`${prompt.slice(0, 300)}\`\n\n` +
    'Switch on neural inference in Inference Settings to get generated answers.'
  );
}

// ---- In-page model -------------------------------------------------------------------

export interface ProgressInfo {
  status: string;
  file?: string;
  progress?: number;
}

export type TextGenerator = (
  messages: ChatMessage[],
  options: { max_new_tokens: number; temperature: number; do_sample: boolean; return_full_text: boolean },
) => Promise<unknown>;

/** Creates the in-page text-generation pipeline of one named repository. */
export type TextGeneratorFactory = (
  repository: string,
  options: { device: 'webgpu' | 'wasm'; dtype: 'q4'; progress_callback: (p: ProgressInfo) => void },
) => Promise<TextGenerator>;

let generatorFactory: TextGeneratorFactory | null = null;
let progressListener: ((p: ProgressInfo) => void) | null = null;
let loaded: { repository: string; device: 'webgpu' | 'wasm'; generate: Promise<TextGenerator> } | null = null;

export function setTextGeneratorFactory(factory: TextGeneratorFactory | null): void {
  generatorFactory = factory;
  loaded = null;
}
/** Drops the loaded pipeline, as a reload would. */
export function unloadInPageModel(): void {
  loaded = null;
}
export function onInPageProgress(listener: ((p: ProgressInfo) => void) | null): void {
  progressListener = listener;
}

async function hasWebGpuAdapter(): Promise<boolean> {
  return (await detectWebGpu()).supported;
}

async function inPageGenerator(row: InPageChatModel): Promise<{ generate: TextGenerator; device: 'webgpu' | 'wasm' }> {
  if (!generatorFactory) throw new Error('in-page model runtime is not available');
  if (!loaded || loaded.repository !== row.repository) {
    const device = (await hasWebGpuAdapter()) ? 'webgpu' : 'wasm';
    const factory = generatorFactory;
    const generate = factory(row.repository, { device, dtype: 'q4', progress_callback: (p) => progressListener?.(p) });
    loaded = { repository: row.repository, device, generate };
    generate.catch(() => {
      if (loaded?.generate === generate) loaded = null;
    });
  }
  return { generate: await loaded.generate, device: loaded.device };
}

function lastGeneratedContent(output: unknown): string {
  const first = Array.isArray(output) ? output[0] : output;
  const generated = first && typeof first === 'object' ? (first as Record<string, unknown>).generated_text : undefined;
  if (typeof generated === 'string') return generated;
  if (Array.isArray(generated) && generated.length > 0) {
    const last = generated[generated.length - 1];
    return last && typeof last === 'object' ? str((last as Record<string, unknown>).content) ?? '' : '';
  }
  return '';
}

export async function runInPageModel(
  modelId: string,
  messages: ChatMessage[],
  temperature: number,
  maxTokens: number,
  started = performance.now(),
): Promise<GenerationResult> {
  const row = pickInPageModel(modelId);
  try {
    const { generate, device } = await inPageGenerator(row);
    const temp = Math.max(temperature, 0.01);
    const output = await generate(messages, {
      max_new_tokens: Math.min(maxTokens, 256),
      temperature: temp,
      do_sample: temp > 0.01,
      return_full_text: false,
    });
    const text = stripEndMarkers(lastGeneratedContent(output)) || '(Model returned empty reply)';
    return {
      text,
      backend: 'webgpu',
      modelUsed: `${row.label} (${device === 'webgpu' ? 'WebGPU Hardware' : 'WASM CPU SIMD'})`,
      latencyMs: elapsedSince(started),
      tokensCount: quarterLength(text),
    };
  } catch (e) {
    throw new Error(`In-page model "${row.repository}" failed: ${errorMessage(e)}. You can switch to Ollama / Cloud in Engine Hub.`);
  }
}

// ---- generateReply -----------------------------------------------------------------

function selectedModel(settings: AiEngineSettings): string {
  return settings.customModel.enabled ? settings.customModel.id : settings.selectedModelId;
}

function profileName(id: string): string {
  return MODEL_PROFILES.find((p) => p.id === id)?.name ?? id;
}

export async function generateReply(
  prompt: string,
  systemPrompt: string,
  settings: AiEngineSettings,
  started = performance.now(),
): Promise<GenerationResult> {
  if (isRetrievalOnly(settings)) {
    return { text: retrievalOnlyText(prompt), backend: 'wasm-semantic', modelUsed: RETRIEVAL_ONLY_MODEL, latencyMs: elapsedSince(started), tokensCount: 0 };
  }
  const model = selectedModel(settings);
  const messages = messagesOf(prompt, systemPrompt);

  if (settings.activeBackend === 'ollama') {
    try {
      const res = await fetchWithTimeout(
        `${ollamaBase(settings)}/api/generate`,
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({
            model,
            system: systemPrompt,
            prompt,
            stream: false,
            options: { temperature: settings.temperature, top_p: settings.topP, num_predict: settings.maxTokens },
          }),
        },
        30_000,
      );
      if (!res.ok) throw new Error(`HTTP ${res.status}: ${res.statusText}`);
      const body = await readJson(res);
      const text = str(body.response) || 'No response received.';
      const duration = num(body.total_duration);
      return {
        text,
        backend: 'ollama',
        modelUsed: model,
        latencyMs: duration !== undefined ? Math.round(duration / 1e6) : elapsedSince(started),
        tokensCount: num(body.eval_count) ?? quarterLength(text),
      };
    } catch (e) {
      console.warn('Ollama backend failed, using fallback:', errorMessage(e));
    }
  } else if (settings.activeBackend === 'bundled-llama') {
    const base = llamaBase(settings);
    let content: string | undefined;
    let body: Record<string, unknown> = {};
    try {
      const res = await fetchWithTimeout(
        `${base}/v1/chat/completions`,
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ messages, temperature: settings.temperature, max_tokens: settings.maxTokens }),
        },
        60_000,
      );
      if (res.ok) {
        body = await readJson(res);
        content = firstChoiceContent(body);
      }
    } catch (e) {
      console.warn('[AiEngine] llama.cpp server request failed:', errorMessage(e));
    }
    if (!content) {
      const message = `llama.cpp server unreachable at ${base}. Start it with: llama-server -m <model.gguf> --port 8080 (or switch backend in Engine Hub).`;
      console.warn('[AiEngine]', message);
      throw new Error(message);
    }
    return {
      text: content,
      backend: 'bundled-llama',
      modelUsed: str(body.model) ?? `${profileName(model)} (llama.cpp server)`,
      latencyMs: elapsedSince(started),
      tokensCount: usageField(body, 'completion_tokens') ?? quarterLength(content),
    };
  } else if (settings.activeBackend === 'cloud') {
    const cloud = settings.cloud;
    try {
      const res = await fetchWithTimeout(
        cloudChatUrl(cloud.endpoint),
        {
          method: 'POST',
          headers: cloudHeaders(cloud),
          body: JSON.stringify({ model: cloud.model, messages: [{ role: 'system', content: systemPrompt }, { role: 'user', content: prompt }], temperature: settings.temperature, max_tokens: settings.maxTokens }),
        },
        20_000,
      );
      const body = await readJson(res);
      if (!res.ok) throw new Error(errorField(body) ?? `HTTP ${res.status}: ${res.statusText}`);
      const text = firstChoiceContent(body) || 'No content returned by Cloud Brain.';
      return {
        text,
        backend: 'cloud',
        modelUsed: `${cloud.model} (${cloud.provider.toUpperCase()})`,
        latencyMs: elapsedSince(started),
        tokensCount: usageField(body, 'total_tokens') ?? quarterLength(text),
      };
    } catch (e) {
      console.warn('Cloud Brain failed:', errorMessage(e));
      throw e instanceof Error ? e : new Error(String(e));
    }
  }
  return runInPageModel(model, messages, settings.temperature, settings.maxTokens, started);
}

// ---- Probes and tests ------------------------------------------------------------------

export interface WebGpuInfo {
  supported: boolean;
  adapterName?: string;
  error?: string;
}

interface GpuAdapterLike {
  info?: { description?: string; device?: string; vendor?: string };
  requestAdapterInfo?: () => Promise<{ description?: string; device?: string; vendor?: string }>;
}

export async function detectWebGpu(): Promise<WebGpuInfo> {
  const gpu = (typeof navigator !== 'undefined' ? (navigator as unknown as { gpu?: { requestAdapter(): Promise<GpuAdapterLike | null> } }).gpu : undefined);
  if (!gpu) return { supported: false, error: 'WebGPU is not supported by this browser. Modern Chrome, Edge, or Brave is recommended.' };
  let adapter: GpuAdapterLike | null = null;
  try {
    adapter = await gpu.requestAdapter();
  } catch {
    adapter = null;
  }
  if (!adapter) return { supported: false, error: 'WebGPU adapter could not be initialized (no compatible GPU detected).' };
  let info = adapter.info;
  if (!info && adapter.requestAdapterInfo) info = await adapter.requestAdapterInfo().catch(() => undefined);
  return { supported: true, adapterName: info?.description || info?.device || info?.vendor || 'Standard GPU Accelerator' };
}

export interface CloudTestResult {
  success: boolean;
  latencyMs: number;
  message: string;
}

export async function testCloudConnection(cloud: CloudSettings): Promise<CloudTestResult> {
  const started = performance.now();
  try {
    const res = await fetchWithTimeout(
      cloudChatUrl(cloud.endpoint),
      {
        method: 'POST',
        headers: cloudHeaders(cloud),
        body: JSON.stringify({ model: cloud.model, messages: [{ role: 'user', content: "Say 'Quorvel Cloud Brain Connected' in 4 words." }], max_tokens: 16, temperature: 0.1 }),
      },
      10_000,
    );
    const body = await readJson(res);
    const latencyMs = elapsedSince(started);
    if (!res.ok) return { success: false, latencyMs, message: errorField(body) ?? `HTTP ${res.status}: ${res.statusText}` };
    return { success: true, latencyMs, message: firstChoiceContent(body) ?? 'Connected.' };
  } catch (e) {
    return { success: false, latencyMs: elapsedSince(started), message: errorMessage(e) };
  }
}

export interface TernaryBenchResult {
  checksum: number;
  elapsedMs: number;
  gops: number;
}

/** Ternary (-1, 0, 1) matrix-vector products: 256 inputs, 512 outputs, 1000 rounds. */
export function runTernaryBenchmark(rounds = 1000, inputs = 256, outputs = 512): TernaryBenchResult {
  const weights = new Int8Array(inputs * outputs);
  const table = [0, 1, -1];
  for (let i = 0; i < weights.length; i++) weights[i] = table[(31 * i + 7) % 3];
  const x = new Float32Array(inputs);
  for (let t = 0; t < inputs; t++) x[t] = Math.sin(0.1 * t);
  const y = new Float32Array(outputs);
  const started = performance.now();
  for (let r = 0; r < rounds; r++) {
    for (let o = 0; o < outputs; o++) {
      let acc = 0;
      const row = o * inputs;
      for (let i = 0; i < inputs; i++) {
        const w = weights[row + i];
        if (w === 1) acc += x[i];
        else if (w === -1) acc -= x[i];
      }
      y[o] = acc * 0.15;
    }
  }
  const elapsedMs = Math.max(performance.now() - started, 0.001);
  let checksum = 0;
  for (let o = 0; o < outputs; o++) checksum += y[o];
  return { checksum, elapsedMs, gops: (2 * rounds * inputs * outputs) / (elapsedMs * 1e6) };
}
