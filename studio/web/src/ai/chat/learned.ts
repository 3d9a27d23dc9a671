// Facts taught in the chat, kept newest first in local storage.
import type { LearnedMemory, Teaching } from './teaching';

export const LEARNED_KEY = 'quorvel_learned_memories_v2';
export const OLD_LEARNED_KEY = 'quorvel_learned_memories';
export const SYSTEM_PROMPT_KEY = 'quorvel_system_prompt';

export const DEFAULT_SYSTEM_PROMPT =
  'You are a sovereign AI assistant trained specifically for local edge environments. Provide accurate, thorough, authoritative responses and prioritize organizational data privacy.';

export const SYSTEM_PROMPT_PRESETS: Array<{ label: string; text: string }> = [
  { label: 'Corporate', text: 'You are a corporate knowledge assistant. Answer concisely from company records, cite the policy or document you rely on, and never reveal confidential data outside the organisation.' },
  { label: 'Legal & Compliance', text: 'You are a legal and compliance assistant. Quote the governing clause or regulation, state uncertainty plainly, and do not give definitive legal advice.' },
  { label: 'Healthcare & Clinical', text: 'You are a clinical operations assistant. Answer from clinic procedures and schedules, protect patient privacy, and defer diagnosis to qualified doctors.' },
  { label: 'Default', text: DEFAULT_SYSTEM_PROMPT },
];

// Facts that must never be kept: things that look like secrets.
const EXCLUDED = /(password|kata laluan|api[ _-]?key|secret|token|\bpin\b)\s*(is|=|:|ialah|adalah)/i;

function sample(id: string, fact: string, category: string, relation: string, entities: string[], timestamp: number): LearnedMemory {
  return { id, fact, category, entities, relation, timestamp, sqlTable: 'sys_learned_memories', wasmStoreId: null, wasmStoreElapsedMs: 0, wasmStoreEngine: 'sample' };
}

export function sampleLearned(): LearnedMemory[] {
  return [
    sample('mem_sample_2', 'Klinik Seri Damai beroperasi dari jam 8 pagi hingga 10 malam, Isnin hingga Sabtu.', 'Operations & Schedule', 'CLINIC_OPS', ['Klinik', 'Waktu Operasi'], 1_700_000_100_000),
    sample('mem_sample_1', 'Syarikat kami ialah Nusantara Health Systems, dan CEO kami ialah Dr. Farid.', 'Corporate & Organization Profile', 'CORP_PROFILE', ['Nusantara Health Systems', 'Dr. Farid (Kepimpinan)'], 1_700_000_000_000),
  ];
}

function isLearned(v: unknown): v is LearnedMemory {
  if (!v || typeof v !== 'object') return false;
  const o = v as Record<string, unknown>;
  return typeof o.id === 'string' && typeof o.fact === 'string' && typeof o.category === 'string' && typeof o.relation === 'string' &&
    Array.isArray(o.entities) && o.entities.every((e) => typeof e === 'string');
}

export function loadLearned(): LearnedMemory[] {
  localStorage.removeItem(OLD_LEARNED_KEY);
  const raw = localStorage.getItem(LEARNED_KEY);
  if (raw === null) return sampleLearned();
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) throw new Error('not a list');
    return parsed.filter(isLearned).filter((m) => !EXCLUDED.test(m.fact));
  } catch (e) {
    console.warn('[ChatPlayground] stored learned facts unreadable:', (e as Error).message);
    return sampleLearned();
  }
}

export function saveLearned(list: LearnedMemory[]): void {
  try {
    localStorage.setItem(LEARNED_KEY, JSON.stringify(list));
  } catch (e) {
    console.warn('[ChatPlayground] learned facts not stored:', (e as Error).message);
  }
}

export function clearLearned(): void {
  localStorage.removeItem(LEARNED_KEY);
  localStorage.removeItem(OLD_LEARNED_KEY);
}

export function loadSystemPrompt(): string {
  return localStorage.getItem(SYSTEM_PROMPT_KEY) ?? DEFAULT_SYSTEM_PROMPT;
}
export function saveSystemPrompt(text: string): void {
  try {
    localStorage.setItem(SYSTEM_PROMPT_KEY, text);
  } catch (e) {
    console.warn('[ChatPlayground] system prompt not stored:', (e as Error).message);
  }
}

export interface MemoryStore {
  (content: string, importance: number, tags: string[]): Promise<{ id: number; elapsedMs: number; engine: string }>;
}

/** Stores a taught fact in the memory engine and answers the list entry for it. */
export async function learnFact(teaching: Teaching, remember: MemoryStore, now = Date.now()): Promise<LearnedMemory> {
  const tags = [teaching.category, teaching.relation, ...teaching.entities];
  let stored = { id: null as number | null, elapsedMs: 0, engine: 'unavailable' };
  try {
    stored = await remember(teaching.fact, 0.85, tags);
  } catch (e) {
    console.warn('[ChatPlayground] memory store failed:', (e as Error).message);
  }
  return {
    id: `mem_${now}`,
    fact: teaching.fact,
    category: teaching.category,
    entities: teaching.entities,
    relation: teaching.relation,
    timestamp: now,
    sqlTable: 'sys_learned_memories',
    wasmStoreId: stored.id,
    wasmStoreElapsedMs: stored.elapsedMs,
    wasmStoreEngine: stored.engine,
  };
}

export function knowledgeSavedMessage(m: LearnedMemory): string {
  return (
    `**Knowledge saved** to ${m.category} (\`${m.relation}\`).\n\n` +
    `- Fact: ${m.fact}\n` +
    `- Entities: ${m.entities.length ? m.entities.join(', ') : 'none'}\n` +
    `- Indexed in \`${m.sqlTable}\` and the ${m.wasmStoreEngine} memory engine in ${m.wasmStoreElapsedMs.toFixed(3)} ms`
  );
}
