// The chat's answer path: a trained model, then the configured backend, then the local
// runner, then the in-page model, and at worst an answer made only of retrieved records.
import { fetchWithTimeout, serviceFetch } from '../../backend/fetchTimeout';
import { trainingApiUrl } from '../../backend/training';
import { errorMessage, generateReply, isRetrievalOnly, listOllamaModels, llamaBase, ollamaBase, RETRIEVAL_ONLY_MODEL, runInPageModel } from '../generate';
import { AiEngineSettings, cloudChatUrl, cloudHeaders, DEFAULT_IN_PAGE_ID, MODEL_PROFILES } from '../settings';
import type { RecallInfo } from './teaching';

export const AUTO_SELECT = 'Auto-Select';

export interface ChatModelEntry {
  id: string;
  name: string;
  /** A model trained by the forge, answered by the training service. */
  trained?: boolean;
  available?: boolean;
  source: 'custom' | 'ollama' | 'extra' | 'profile' | 'forge' | 'auto';
}

export interface ChunkHit {
  record: { text: string; docId: string };
  score: number;
}
export type ChunkSearch = (query: string, k: number) => Promise<ChunkHit[]>;

export interface ChatReply {
  content: string;
  tokens: number;
  latency: number;
  engine: string;
}

const quarter = (text: string) => Math.round(text.length / 4);
const elapsed = (start: number) => Math.round(performance.now() - start);

function withContext(question: string, recall: RecallInfo | null): string {
  return recall ? `Stored context: ${recall.memory.fact}\n\n${question}` : question;
}

function recallLine(recall: RecallInfo | null): string {
  if (!recall) return '';
  return `> Memory recall (${recall.engine}, ${recall.elapsedMs.toFixed(2)} ms): ${recall.memory.fact}\n\n`;
}

/** An answer made only of retrieved text: vault chunks and the recalled fact. */
export async function answerFromRetrieval(question: string, recall: RecallInfo | null, search: ChunkSearch): Promise<string> {
  let hits: ChunkHit[] = [];
  try {
    hits = await search(question, 4);
  } catch (e) {
    console.warn('[ChatPlayground] vector retrieval unavailable, grounding on memory only:', errorMessage(e));
  }
  const kept = hits.filter((h) => h.score > 0.15 && h.record.text.trim() !== '');
  if (kept.length === 0) {
    if (recall) return `**From memory vault:** ${recall.memory.fact}`;
    return 'No matching records were found in the memory vault or the RAG documents for this question. Teach me a fact or upload documents in the RAG vault.';
  }
  const parts = kept.map((h, i) => `**[${i + 1}] ${(h.score * 100).toFixed(1)}% match** — \`${h.record.docId}\`\n${h.record.text.slice(0, 700)}`);
  let text = `**Retrieved records:**\n\n${parts.join('\n\n---\n\n')}`;
  if (recall) text += `\n\n---\n\n**From memory vault:** ${recall.memory.fact}`;
  return `${text}\n\n_This answer was composed only from retrieved records; no language model was used._`;
}

async function postJson(url: string, body: unknown, ms: number, headers: Record<string, string> = { 'Content-Type': 'application/json' }, send = fetchWithTimeout) {
  const res = await send(url, { method: 'POST', headers, body: JSON.stringify(body) }, ms);
  let data: Record<string, unknown> = {};
  try {
    const parsed: unknown = await res.json();
    if (parsed && typeof parsed === 'object') data = parsed as Record<string, unknown>;
  } catch {
    // A body that is not JSON reads as empty.
  }
  return { res, data };
}

const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
function choiceContent(data: Record<string, unknown>): string | undefined {
  const c = Array.isArray(data.choices) ? (data.choices[0] as Record<string, unknown> | undefined) : undefined;
  const m = c && typeof c === 'object' ? (c.message as Record<string, unknown> | undefined) : undefined;
  return m && typeof m === 'object' ? str(m.content) : undefined;
}
function usage(data: Record<string, unknown>, field: string): number | undefined {
  return data.usage && typeof data.usage === 'object' ? num((data.usage as Record<string, unknown>)[field]) : undefined;
}

export const CLOUD_KEY_NOTICE =
  '**Cloud API key required.** Enter your provider key in **Inference Settings → Cloud** (it is kept in memory only, never stored), or switch to another backend.';

export interface ChatContext {
  settings: AiEngineSettings;
  search: ChunkSearch;
  /** A search of the vault that makes no request at all (it never loads a model); Retrieval Only uses it. */
  searchInPage?: ChunkSearch;
}

export async function chatReply(
  question: string,
  model: ChatModelEntry,
  temperature: number | undefined,
  maxTokens: number | undefined,
  recall: RecallInfo | null,
  systemPrompt: string,
  ctx: ChatContext,
): Promise<ChatReply> {
  const started = performance.now();
  const { settings } = ctx;
  const temp = temperature ?? 0.7;
  const max = maxTokens ?? 512;
  const prompt = withContext(question, recall);
  const neural = settings.isNeuralInferenceEnabled;
  const chosen = model.source === 'auto' ? null : model.id;

  // 0. Retrieval Only, or generation switched off: the answer is made in the page from the
  // recalled fact and the vault's chunks, and nothing is asked of any runner, server, provider,
  // the training service or the model hub; a chosen model does not change that.
  if (isRetrievalOnly(settings)) {
    const content = await answerFromRetrieval(question, recall, ctx.searchInPage ?? ctx.search);
    return { content, tokens: quarter(content), latency: elapsed(started), engine: RETRIEVAL_ONLY_MODEL };
  }

  // 1. A trained model answers through the training service.
  if (model.trained) {
    try {
      const { res, data } = await postJson(trainingApiUrl('/api/training/infer'), { modelId: model.id, prompt, maxNewTokens: max }, 900_000, undefined, serviceFetch);
      const err = str(data.error);
      if (!res.ok || err) throw new Error(err ?? `HTTP ${res.status}`);
      const answer = str(data.answer) || 'Model tidak menghasilkan teks.';
      return { content: answer, tokens: num(data.generatedTokenCount) ?? quarter(answer), latency: elapsed(started), engine: `Local LoRA (${str(data.device) ?? 'cpu'})` };
    } catch (e) {
      return { content: `Model tempatan tidak dapat dijalankan: ${errorMessage(e)}`, tokens: 0, latency: elapsed(started), engine: 'Local LoRA unavailable' };
    }
  }

  // 2. The in-page model chosen in the settings.
  if (neural && settings.activeBackend === 'webgpu') {
    const system = systemPrompt || 'You are QuorvelDB Studio\'s assistant. Ground every answer in the facts and records of the user\'s QuorvelDB data.';
    try {
      const r = await generateReply(prompt, system, {
        ...settings,
        selectedModelId: chosen ?? settings.selectedModelId,
        customModel: chosen ? { ...settings.customModel, enabled: false } : settings.customModel,
        temperature: temp,
        maxTokens: max,
      }, started);
      return { content: recallLine(recall) + r.text, tokens: r.tokensCount, latency: r.latencyMs, engine: r.modelUsed };
    } catch (e) {
      console.warn('[ChatPlayground] in-page model failed:', errorMessage(e));
      const notice = `_In-page model unavailable: ${errorMessage(e)}_\n\n`;
      const content = notice + (await answerFromRetrieval(question, recall, ctx.search));
      return { content, tokens: quarter(content), latency: elapsed(started), engine: 'Retrieval only' };
    }
  }

  // 3. The local chat server.
  if (neural && settings.activeBackend === 'bundled-llama') {
    try {
      const body: Record<string, unknown> = {
        messages: systemPrompt ? [{ role: 'system', content: systemPrompt }, { role: 'user', content: prompt }] : [{ role: 'user', content: prompt }],
        temperature: temp,
        max_tokens: max,
      };
      if (chosen) body.model = chosen;
      const { res, data } = await postJson(`${llamaBase(settings)}/v1/chat/completions`, body, 60_000);
      const content = res.ok ? choiceContent(data) : undefined;
      if (content) {
        const name = str(data.model) ?? chosen ?? 'llama.cpp server';
        return { content: recallLine(recall) + content, tokens: usage(data, 'completion_tokens') ?? quarter(content), latency: elapsed(started), engine: `llama.cpp server (${name})` };
      }
    } catch (e) {
      console.warn('[ChatPlayground] llama.cpp server failed:', errorMessage(e));
    }
  }

  // 4. The cloud provider; its key goes only to its own provider.
  if (neural && settings.activeBackend === 'cloud') {
    const cloud = settings.cloud;
    if (!cloud.apiKey && cloud.provider !== 'openrouter') {
      return { content: CLOUD_KEY_NOTICE, tokens: 0, latency: elapsed(started), engine: `Cloud Hybrid (${cloud.provider.toUpperCase()} — key required)` };
    }
    try {
      const { res, data } = await postJson(
        cloudChatUrl(cloud.endpoint),
        {
          model: cloud.model,
          messages: [
            { role: 'system', content: systemPrompt || 'You are an intelligent assistant grounded in QuorvelDB database.' },
            { role: 'user', content: prompt },
          ],
          temperature: temp,
          max_tokens: max,
        },
        20_000,
        cloudHeaders(cloud),
      );
      if (!res.ok) throw new Error(str((data.error as Record<string, unknown> | undefined)?.message) ?? `HTTP ${res.status}: ${res.statusText}`);
      const content = choiceContent(data) || 'No reply generated.';
      return { content: recallLine(recall) + content, tokens: usage(data, 'total_tokens') ?? quarter(content), latency: elapsed(started), engine: `Cloud Hybrid (${cloud.provider.toUpperCase()} — ${cloud.model})` };
    } catch (e) {
      console.warn('Cloud Brain query failed, falling back to local notice:', errorMessage(e));
    }
  }

  // 5. The local model runner.
  const runnerModels = await listOllamaModels(ollamaBase(settings), 2000);
  if (runnerModels && runnerModels.length > 0) {
    const runnerModel = chosen ?? runnerModels[0];
    try {
      const body: Record<string, unknown> = { model: runnerModel, prompt, stream: false, options: { temperature: temp, num_predict: max } };
      if (systemPrompt) body.system = systemPrompt;
      const { res, data } = await postJson(`${ollamaBase(settings)}/api/generate`, body, 30_000);
      const response = res.ok ? str(data.response) : undefined;
      if (response) {
        const duration = num(data.total_duration);
        return {
          content: recallLine(recall) + response,
          tokens: num(data.eval_count) ?? quarter(response),
          latency: duration !== undefined ? Math.round(duration / 1e6) : elapsed(started),
          engine: `Ollama (${runnerModel})`,
        };
      }
    } catch (e) {
      console.warn('[ChatPlayground] model runner failed:', errorMessage(e));
    }
  }

  // 6. The in-page model, else retrieved records only.
  const inPageId = chosen && chosen !== 'phi3.5:mini' ? chosen : DEFAULT_IN_PAGE_ID;
  try {
    const messages = systemPrompt
      ? [{ role: 'system' as const, content: systemPrompt }, { role: 'user' as const, content: prompt }]
      : [{ role: 'user' as const, content: prompt }];
    const r = await runInPageModel(inPageId, messages, temp, max, started);
    return { content: recallLine(recall) + r.text, tokens: r.tokensCount, latency: r.latencyMs, engine: r.modelUsed };
  } catch (e) {
    console.warn('[ChatPlayground] in-page model failed:', errorMessage(e));
  }
  if (recall) {
    const score = recall.score !== undefined ? `, score ${recall.score.toFixed(4)}` : '';
    const content = `**Memory vault record** (${recall.engine}, ${recall.elapsedMs.toFixed(2)} ms${score}):\n\n${recall.memory.fact}`;
    return { content, tokens: quarter(content), latency: elapsed(started), engine: `Memory vault (${recall.engine})` };
  }
  const content = await answerFromRetrieval(question, null, ctx.search);
  return { content, tokens: quarter(content), latency: elapsed(started), engine: 'Retrieval only' };
}

// ---- Model list and start probe ---------------------------------------------------------

export interface ExtraModelLike {
  id: string;
  name: string;
  [key: string]: unknown;
}

/** A model the module lists as trained: anything the training service or the forge handed over. */
export function isTrainedModel(m: ExtraModelLike): boolean {
  return m.trained !== false && !MODEL_PROFILES.some((p) => p.id === m.id);
}

export function buildModelList(
  settings: AiEngineSettings,
  runnerModels: string[],
  extra: ExtraModelLike[],
  forgeModel?: ExtraModelLike | null,
): ChatModelEntry[] {
  const list: ChatModelEntry[] = [];
  const seen = new Set<string>();
  const add = (e: ChatModelEntry) => {
    if (seen.has(e.id)) return;
    seen.add(e.id);
    list.push(e);
  };
  if (forgeModel) add({ id: forgeModel.id, name: forgeModel.name, trained: true, available: true, source: 'forge' });
  add({ id: AUTO_SELECT, name: AUTO_SELECT, source: 'auto' });
  if (settings.customModel.enabled) add({ id: settings.customModel.id, name: settings.customModel.name, source: 'custom' });
  for (const m of runnerModels) add({ id: m, name: m, source: 'ollama' });
  for (const m of extra) {
    const trained = isTrainedModel(m);
    add({ id: m.id, name: m.name, trained, available: trained, source: 'extra' });
  }
  for (const p of MODEL_PROFILES) add({ id: p.id, name: p.name, source: 'profile' });
  return list;
}

/**
 * At start: an offline runner with "ollama" stored moves the settings to the in-page model.
 * With Retrieval Only the runner is not asked (online null): the chat then makes no request.
 */
export async function probeRunnerAtStart(
  settings: AiEngineSettings,
  save: (s: AiEngineSettings) => void,
): Promise<{ online: boolean | null; models: string[]; settings: AiEngineSettings }> {
  if (isRetrievalOnly(settings)) return { online: null, models: [], settings };
  const models = await listOllamaModels(ollamaBase(settings), 2000);
  if (models === null && settings.activeBackend === 'ollama') {
    const next: AiEngineSettings = { ...settings, activeBackend: 'webgpu', selectedModelId: DEFAULT_IN_PAGE_ID };
    save(next);
    console.info('[ChatPlayground] Model runner offline: switched backend from ollama to webgpu (qwen2.5:0.5b).');
    return { online: false, models: [], settings: next };
  }
  return { online: models !== null, models: models ?? [], settings };
}
