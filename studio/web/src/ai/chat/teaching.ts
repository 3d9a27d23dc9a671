// Auto-learn and recall for the chat: deciding whether a message teaches a fact, how
// that fact is classified, and which taught fact a question is about.

export type TeachingRelation = 'CORP_PROFILE' | 'CLINIC_OPS' | 'FINANCE_POLICY' | 'GOVERNANCE_RULE' | 'USER_KNOWLEDGE';

export interface Teaching {
  isTeaching: true;
  fact: string;
  category: string;
  entities: string[];
  relation: TeachingRelation;
}

export interface LearnedMemory {
  id: string;
  fact: string;
  category: string;
  entities: string[];
  relation: string;
  timestamp: number;
  sqlTable: 'sys_learned_memories';
  wasmStoreId: number | null;
  wasmStoreElapsedMs: number;
  wasmStoreEngine: string;
}

const DIRECTIVE =
  /^(?:please\s+)?(?:(?:save this|tolong ingat|ingatkan|ingat(?!\s+ni\b)|remember|learn|note|save|fact|rule|simpan)(?:\s*:\s*|\s+)|(?:ajar|nota)\s*:\s*)(.+)$/is;
const PROFILE =
  /^(?:my name is|our company is|the company is|our clinic is|operating hours are|nama saya|syarikat kami)(?:\s*(?:=|:)|\s+(?:is|adalah|ialah)\b|\s|$)/i;
const FROM_NOW = /^(?:mulai sekarang|dari sekarang|ingat ni)[\s\p{P}]*/iu;

const COMPANY_WORDS = ['syarikat', 'sykt', 'company', 'ceo', 'pengarah', 'organisasi', 'perniagaan'];
const CLINIC_WORDS = ['klinik', 'waktu', 'operasi', 'pesakit', 'doktor', 'tutup', 'buka', 'jam'];
const FINANCE_WORDS = ['harga', 'diskaun', 'yuran', 'kos', 'bayaran', 'cukai', 'gaji'];
const RULE_WORDS = ['peraturan', 'syarat', 'pantang', 'jangan', 'wajib', 'tatatertib'];

const hasAny = (lower: string, words: string[]) => words.some((w) => lower.includes(w));

// A capitalised name after a company or leader word, e.g. "syarikat kami ialah Nusa Medik Sdn Bhd".
const NAME = "([\\p{Lu}0-9][\\p{L}0-9&'-]*(?:\\s+[\\p{Lu}0-9&][\\p{L}0-9&'-]*)*)";
const LINK = '(?:\\s+(?:kami|our|ialah|adalah|is|=|bernama|called|named))*\\s*[:=]?\\s*';
const ORG_WORDS = ['syarikat', 'sykt', 'company', 'organisasi', 'perniagaan'];
const LEADER_WORDS = ['ceo', 'pengarah', 'director', 'founder', 'pengasas'];

// The keyword is matched in any case, the name only when capitalised, so the keywords
// are lower-cased first and the name pattern runs case-sensitively.
function nameAfter(fact: string, words: string[]): string | null {
  const alternatives = words.join('|');
  const lowered = fact.replace(new RegExp(`(?:${alternatives})`, 'giu'), (w) => w.toLowerCase());
  const m = new RegExp(`(?:${alternatives})\\.?${LINK}${NAME}`, 'u').exec(lowered);
  return m ? m[1].trim() : null;
}

function classify(fact: string): Omit<Teaching, 'isTeaching' | 'fact'> {
  const lower = fact.toLowerCase();
  if (hasAny(lower, COMPANY_WORDS)) {
    const entities: string[] = [];
    const org = nameAfter(fact, ORG_WORDS);
    if (org) entities.push(org);
    const leader = nameAfter(fact, LEADER_WORDS);
    if (leader) entities.push(`${leader} (Kepimpinan)`);
    return { category: 'Corporate & Organization Profile', relation: 'CORP_PROFILE', entities };
  }
  if (hasAny(lower, CLINIC_WORDS)) {
    const entities: string[] = [];
    if (lower.includes('klinik')) entities.push('Klinik');
    if (lower.includes('waktu') || lower.includes('operasi')) entities.push('Waktu Operasi');
    return { category: 'Operations & Schedule', relation: 'CLINIC_OPS', entities };
  }
  if (hasAny(lower, FINANCE_WORDS)) {
    return { category: 'Financial Rates & Policy', relation: 'FINANCE_POLICY', entities: ['Kadar & Bayaran'] };
  }
  if (hasAny(lower, RULE_WORDS)) {
    return { category: 'Governance & Rules', relation: 'GOVERNANCE_RULE', entities: ['Peraturan'] };
  }
  return { category: 'Custom Knowledge', relation: 'USER_KNOWLEDGE', entities: ['UserFact'] };
}

/** Whether a chat message teaches a fact, and if so which fact and how it is classified. */
export function parseTeaching(text: string): Teaching | null {
  const trimmed = text.trim();
  let fact: string | null = null;
  const directive = DIRECTIVE.exec(trimmed);
  if (directive) fact = directive[1];
  else if (PROFILE.test(trimmed)) fact = trimmed;
  else {
    const fromNow = FROM_NOW.exec(trimmed);
    if (fromNow) fact = trimmed.slice(fromNow[0].length);
  }
  if (fact === null) return null;
  fact = fact.trim();
  if (fact.length < 5) return null;
  return { isTeaching: true, fact, ...classify(fact) };
}

/** Classifies a fact the user saves by hand, taught or not. */
export function classifyFact(text: string): Teaching {
  const parsed = parseTeaching(text);
  if (parsed) return parsed;
  return { isTeaching: true, fact: text.trim(), category: 'Custom Knowledge', relation: 'USER_KNOWLEDGE', entities: ['UserFact'] };
}

export interface RecallHit {
  content: string;
  score: number;
}
export interface RecallAnswer {
  results: RecallHit[];
  elapsedMs: number;
  engine: string;
}
export type RecallFn = (query: string, limit?: number, k?: number) => Promise<RecallAnswer>;

export interface RecallInfo {
  memory: LearnedMemory;
  engine: 'bm25-rrf' | 'keyword-fallback';
  elapsedMs: number;
  score?: number;
}

const WHO_WORDS = ['who', 'siapa', 'ceo', 'name', 'nama', 'company', 'syarikat', 'organisation', 'organization', 'organisasi', 'director', 'pengarah', 'founder', 'pengasas'];
const HOUR_WORDS = ['time', "o'clock", 'open', 'close', 'operation', 'schedule', 'hour', 'masa', 'pukul', 'buka', 'tutup', 'operasi', 'jadual', 'jam', 'waktu'];
const LEADER_FACT_WORDS = [...COMPANY_WORDS, 'director', 'founder', 'pengasas', 'leader'];
const HOUR_FACT_WORDS = ['waktu', 'jam', 'buka', 'tutup', 'operasi', 'hour', 'open', 'close', 'pukul', 'am', 'pm'];

// Words that say nothing about what a question is after: articles, pronouns, question words
// and auxiliaries, English and Malay. A fact that shares only these with a question is not
// about it.
const STOP_WORDS = new Set([
  'a', 'an', 'the', 'is', 'are', 'was', 'were', 'be', 'been', 'being', 'am', 'do', 'does', 'did', 'have', 'has', 'had',
  'what', 'who', 'whom', 'whose', 'which', 'when', 'where', 'why', 'how', 'this', 'that', 'these', 'those', 'there', 'here',
  'it', 'its', 'of', 'in', 'on', 'at', 'to', 'for', 'from', 'by', 'with', 'about', 'as', 'into', 'and', 'or', 'but', 'not',
  'no', 'if', 'then', 'than', 'so', 'can', 'could', 'will', 'would', 'shall', 'should', 'may', 'might', 'must', 'i', 'me',
  'my', 'we', 'us', 'our', 'ours', 'you', 'your', 'he', 'him', 'his', 'she', 'her', 'they', 'them', 'their', 'tell', 'please',
  'any', 'some', 'all', 'also', 'just', 'know', 'get', 'got', 'doesn', 'don', 'isn', 'aren', 'much', 'many',
  'yang', 'di', 'ke', 'dari', 'dan', 'atau', 'ini', 'itu', 'apa', 'siapa', 'bila', 'mana', 'bagaimana', 'kenapa', 'mengapa',
  'adalah', 'ialah', 'ada', 'untuk', 'dengan', 'pada', 'kami', 'kita', 'saya', 'anda', 'awak', 'dia', 'mereka', 'tidak',
  'bukan', 'juga', 'akan', 'sudah', 'telah', 'boleh', 'berapa', 'tu', 'ni', 'nak', 'kah',
]);

/** The words of a text that carry its meaning: lower case, without stop words and single characters. */
export function contentWords(text: string): Set<string> {
  return new Set(
    text
      .toLowerCase()
      .split(/[^\p{L}\p{N}]+/u)
      .filter((w) => [...w].length > 1 && !STOP_WORDS.has(w)),
  );
}

// "close" and "closes", "hour" and "hours": a word of four letters or more matches the longer
// word it begins.
function sameWord(a: string, b: string): boolean {
  if (a === b) return true;
  const [short, long] = a.length <= b.length ? [a, b] : [b, a];
  return short.length >= 4 && long.length - short.length <= 2 && long.startsWith(short);
}

/** How many of `words` match one of `other`. */
function sharedWords(words: Iterable<string>, other: string[]): number {
  let shared = 0;
  for (const w of words) if (other.some((o) => sameWord(w, o))) shared++;
  return shared;
}

function asksAbout(question: string, words: string[]): boolean {
  const tokens = new Set(question.toLowerCase().split(/[^\p{L}\p{N}']+/u));
  return words.some((w) => tokens.has(w) || (w.length > 4 && question.toLowerCase().includes(w)));
}

function aboutLeaders(m: LearnedMemory): boolean {
  return m.relation === 'CORP_PROFILE' || hasAny(m.fact.toLowerCase(), LEADER_FACT_WORDS);
}

function aboutHours(m: LearnedMemory): boolean {
  if (m.relation === 'CLINIC_OPS') return true;
  const words = new Set(m.fact.toLowerCase().split(/[^\p{L}\p{N}]+/u));
  return HOUR_FACT_WORDS.some((w) => words.has(w)) || /\d\s*(?:am|pm|pagi|petang|malam)\b/i.test(m.fact);
}

/** The learned fact a question is about: by the memory engine's ranking, else by keywords. */
export async function recallLearned(question: string, learned: LearnedMemory[], recall: RecallFn): Promise<RecallInfo | null> {
  if (learned.length === 0) return null;
  const started = performance.now();
  let answer: RecallAnswer | null = null;
  try {
    answer = await recall(question, 3, 60);
  } catch (e) {
    console.warn('[ChatPlayground] memory recall failed:', (e as Error).message);
  }
  // The engine ranks on any shared token, "the" included: its hit counts only when it shares a
  // content word with the question, and otherwise the rules below decide.
  const qWords = contentWords(question);
  for (const hit of answer?.results ?? []) {
    if (sharedWords(qWords, [...contentWords(hit.content)]) === 0) continue;
    const head = hit.content.slice(0, 20).toLowerCase();
    const lowerHit = hit.content.toLowerCase();
    const memory = learned.find((m) => m.fact.toLowerCase().includes(head) || lowerHit.includes(m.fact.slice(0, 20).toLowerCase()));
    if (memory) return { memory, engine: 'bm25-rrf', elapsedMs: answer!.elapsedMs, score: hit.score };
  }
  const lowerQ = question.toLowerCase();
  const qLong = new Set([...qWords].filter((w) => w.length > 3));
  const rules: Array<(m: LearnedMemory) => boolean> = [
    (m) => m.entities.some((e) => e.trim() !== '' && lowerQ.includes(e.toLowerCase())),
    (m) => asksAbout(question, WHO_WORDS) && aboutLeaders(m),
    (m) => asksAbout(question, HOUR_WORDS) && aboutHours(m),
    (m) => {
      const words = [...contentWords(m.fact)].filter((w) => w.length > 3);
      const shared = sharedWords(qLong, words);
      return shared >= 2 || (shared >= 1 && words.length <= 3);
    },
  ];
  for (const rule of rules) {
    const memory = learned.find(rule);
    if (memory) return { memory, engine: 'keyword-fallback', elapsedMs: Math.round((performance.now() - started) * 1000) / 1000 };
  }
  return null;
}
