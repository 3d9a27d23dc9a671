import { describe, expect, it } from 'vitest';
import { classifyFact, contentWords, LearnedMemory, parseTeaching, recallLearned, RecallAnswer } from './teaching';
import { sampleLearned } from './learned';
import { recallMemory, rememberMemory, resetMemoryForTests } from '../../memory/memoryEngine';

describe('parseTeaching directives', () => {
  it.each([
    ['remember: the wifi password rotates monthly', 'the wifi password rotates monthly'],
    ['Please remember the wifi password rotates monthly', 'the wifi password rotates monthly'],
    ['learn that invoices go out on Fridays', 'that invoices go out on Fridays'],
    ['note: backups run nightly', 'backups run nightly'],
    ['save backups run nightly', 'backups run nightly'],
    ['save this: backups run nightly', 'backups run nightly'],
    ['fact: the server room is on level 3', 'the server room is on level 3'],
    ['rule: visitors sign in at reception', 'visitors sign in at reception'],
    ['tolong ingat bilik server di tingkat 3', 'bilik server di tingkat 3'],
    ['ingat: bilik server di tingkat 3', 'bilik server di tingkat 3'],
    ['ingatkan mesyuarat setiap Isnin', 'mesyuarat setiap Isnin'],
    ['simpan nombor telefon pejabat 03-1234', 'nombor telefon pejabat 03-1234'],
    ['ajar: bilik server di tingkat 3', 'bilik server di tingkat 3'],
    ['Nota:bilik server di tingkat 3', 'bilik server di tingkat 3'],
    ['  REMEMBER:   Keeps Its Case  ', 'Keeps Its Case'],
  ])('%j teaches %j', (text, fact) => {
    expect(parseTeaching(text)?.fact).toBe(fact);
  });

  it.each([
    ['profile in English', 'My name is Aisyah Rahman'],
    ['company profile', 'Our company is Nusa Medik'],
    ['the company', 'The company is Nusa Medik'],
    ['clinic', 'Our clinic is at Jalan Ampang'],
    ['hours', 'Operating hours are 8am to 5pm'],
    ['Malay name with adalah', 'Nama saya adalah Aisyah'],
    ['Malay company with ialah', 'Syarikat kami ialah Nusa Medik'],
    ['Malay company with =', 'syarikat kami = Nusa Medik'],
  ])('a %s phrase keeps the whole text as the fact', (_name, text) => {
    expect(parseTeaching(text)?.fact).toBe(text);
  });

  it.each([
    ['Mulai sekarang, klinik tutup jam 5', 'klinik tutup jam 5'],
    ['dari sekarang: harga konsultasi RM50', 'harga konsultasi RM50'],
    ['Ingat ni... jangan kongsi kata laluan', 'jangan kongsi kata laluan'],
  ])('the leading %j is removed with its punctuation', (text, fact) => {
    expect(parseTeaching(text)?.fact).toBe(fact);
  });

  it.each([
    ['a question', 'what are the clinic hours?'],
    ['a fact of four characters', 'remember: abcd'],
    ['a directive alone', 'remember'],
    ['a word that only starts like a directive', 'noted, thanks for the help'],
    ['a colon form needs its colon', 'ajar saya matematik'],
    ['blank', '   '],
  ])('%s is no teaching', (_name, text) => {
    expect(parseTeaching(text)).toBeNull();
  });

  it('a fact of five characters is taught', () => {
    expect(parseTeaching('remember: abcde')?.fact).toBe('abcde');
  });
});

describe('parseTeaching categories', () => {
  it.each([
    ['remember: Syarikat kami ialah Nusa Medik', 'Corporate & Organization Profile', 'CORP_PROFILE', ['Nusa Medik']],
    ['remember: our company is Acme Labs. CEO is John Tan', 'Corporate & Organization Profile', 'CORP_PROFILE', ['Acme Labs', 'John Tan (Kepimpinan)']],
    ['remember: Pengarah bernama Dr Lim', 'Corporate & Organization Profile', 'CORP_PROFILE', ['Dr Lim (Kepimpinan)']],
    ['remember: Klinik buka waktu pagi', 'Operations & Schedule', 'CLINIC_OPS', ['Klinik', 'Waktu Operasi']],
    ['remember: pesakit mesti daftar dahulu', 'Operations & Schedule', 'CLINIC_OPS', []],
    ['remember: harga rawatan RM80', 'Financial Rates & Policy', 'FINANCE_POLICY', ['Kadar & Bayaran']],
    ['remember: staf WAJIB pakai tag nama', 'Governance & Rules', 'GOVERNANCE_RULE', ['Peraturan']],
    ['remember: the parking lot is behind the building', 'Custom Knowledge', 'USER_KNOWLEDGE', ['UserFact']],
  ])('%j is %s', (text, category, relation, entities) => {
    expect(parseTeaching(text)).toMatchObject({ isTeaching: true, category, relation, entities });
  });

  it.each([
    ['inside a word and in capitals', 'remember: POLIKLINIK di tingkat dua', 'CLINIC_OPS'],
    ['kos inside kosong', 'remember: bilik mesyuarat kosong petang', 'FINANCE_POLICY'],
    ['company before clinic', 'remember: syarikat ini ada klinik sendiri', 'CORP_PROFILE'],
    ['clinic before price', 'remember: jam bayaran ditutup', 'CLINIC_OPS'],
  ])('words match %s', (_name, text, relation) => {
    expect(parseTeaching(text)?.relation).toBe(relation);
  });

  it('a saved message that is no teaching still gets a category', () => {
    expect(classifyFact('The lift is out of order')).toMatchObject({ fact: 'The lift is out of order', relation: 'USER_KNOWLEDGE', entities: ['UserFact'] });
  });
});

const memory = (id: string, fact: string, relation = 'USER_KNOWLEDGE', entities: string[] = []): LearnedMemory => ({
  id, fact, category: '', entities, relation, timestamp: 0, sqlTable: 'sys_learned_memories', wasmStoreId: null, wasmStoreElapsedMs: 0, wasmStoreEngine: 'js',
});
const recallOf = (results: RecallAnswer['results']) => async () => ({ results, elapsedMs: 1.5, engine: 'js' });
const nothing = recallOf([]);

describe('recallLearned', () => {
  const learned = [
    memory('a', 'The parking lot is behind the main building'),
    memory('b', 'Klinik Seri buka jam 8 pagi hingga 5 petang', 'CLINIC_OPS', ['Klinik', 'Waktu Operasi']),
    memory('c', 'Our company is Nusa Medik and the CEO is Dr Lim', 'CORP_PROFILE', ['Nusa Medik', 'Dr Lim (Kepimpinan)']),
    memory('d', 'Lunch orders stop'),
  ];

  it('answers nothing without learned facts and does not ask the engine', async () => {
    let asked = false;
    expect(await recallLearned('anything', [], async () => { asked = true; return { results: [], elapsedMs: 0, engine: 'js' }; })).toBeNull();
    expect(asked).toBe(false);
  });

  it.each([
    ['the best result starts a learned fact', 'Who leads Nusa Medik?', 'Our company is Nusa Medik and the CEO is Dr Lim', 'c'],
    ['a learned fact starts the best result', 'Where is the parking?', 'The parking lot is behind the main building (tagged)', 'a'],
    ['case is ignored', 'Bila klinik buka?', 'KLINIK SERI BUKA JAM 8 PAGI', 'b'],
  ])('a BM25 match: %s', async (_name, question, content, id) => {
    const r = await recallLearned(question, learned, recallOf([{ content, score: 0.031 }]));
    expect(r).toMatchObject({ engine: 'bm25-rrf', elapsedMs: 1.5, score: 0.031 });
    expect(r?.memory.id).toBe(id);
  });

  it('skips an engine hit that shares only stop words with the question for one that shares a content word', async () => {
    const r = await recallLearned('Who is the CEO?', learned, recallOf([
      { content: 'The parking lot is behind the main building', score: 0.04 },
      { content: 'Our company is Nusa Medik and the CEO is Dr Lim', score: 0.02 },
    ]));
    expect(r).toMatchObject({ engine: 'bm25-rrf', score: 0.02 });
    expect(r?.memory.id).toBe('c');
  });

  it.each([
    ['an entity in the question', 'Is nusa medik hiring?', 'c'],
    ['a who question finds the company fact', 'who runs this place', 'c'],
    ['a leader word finds the company fact', 'Siapa pengarah?', 'c'],
    ['an hours question finds the schedule fact', 'what time do you open', 'b'],
    ['a Malay hours question', 'pukul berapa tutup?', 'b'],
    ['two shared long words', 'where is the parking building', 'a'],
    ['one shared word with a fact of at most three long words', 'when does lunch end', 'd'],
  ])('keyword fallback: %s', async (_name, question, id) => {
    const r = await recallLearned(question, learned, recallOf([{ content: 'unrelated memory text here', score: 0.01 }]));
    expect(r?.engine).toBe('keyword-fallback');
    expect(r?.memory.id).toBe(id);
  });

  it('one shared word is not enough for a fact of more than three long words', async () => {
    expect(await recallLearned('is the parking free', learned.slice(0, 1), nothing)).toBeNull();
  });

  it('a failing memory engine still allows the keyword fallback', async () => {
    const r = await recallLearned('Is nusa medik hiring?', learned, async () => { throw new Error('down'); });
    expect(r?.memory.id).toBe('c');
  });
});

// The chat's real road: facts taught in this page life go into the in-page memory engine, whose
// ranking matches on any shared token ("the" too); the sample facts are listed but not indexed.
describe('recallLearned with the page memory engine', () => {
  const recallForTest = async (q: string, limit?: number, k?: number) => {
    const a = await recallMemory(q, limit, k);
    return { ...a, results: a.results as RecallAnswer['results'] };
  };
  const taught = (fact: string) => memory(`t_${fact.length}`, fact);
  const DEPOT = 'The depot closes at 6pm on Fridays.';
  const WAREHOUSE = 'The warehouse opens at 7am on Sundays.';

  it.each([
    ['the CEO question, with the samples listed', DEPOT, true, 'Who is the CEO?', 'mem_sample_1'],
    ['the CEO question, warehouse fact', WAREHOUSE, true, 'Who is the CEO?', 'mem_sample_1'],
    ['the CEO question, nothing about it', DEPOT, false, 'Who is the CEO?', null],
    ['the CEO question, nothing about it (warehouse)', WAREHOUSE, false, 'Who is the CEO?', null],
    ['only stop words and an article shared', DEPOT, false, 'What is the plan for this?', null],
    ['a Malay question sharing only "di"', 'Stor di Shah Alam tutup jam 6 petang.', false, 'Siapa pengurus di sini?', null],
    ['a content word shared', DEPOT, false, 'When does the depot close?', 'taught'],
    ['a word that differs only in its ending', WAREHOUSE, false, 'Is the warehouse open?', 'taught'],
  ])('%s', async (_name, fact, withSamples, question, expected) => {
    resetMemoryForTests();
    await rememberMemory(fact, 0.85, ['Custom Knowledge', 'USER_KNOWLEDGE', 'UserFact']);
    const list = [taught(fact), ...(withSamples ? sampleLearned() : [])];
    const r = await recallLearned(question, list, recallForTest);
    expect(r?.memory.id ?? null).toBe(expected === 'taught' ? list[0].id : expected);
    if (r?.memory.id === list[0].id) expect(r.memory.fact).toBe(fact);
  });

  it('content words drop articles, question words and one-letter tokens in both languages', () => {
    expect([...contentWords('Who is the CEO of a company, dan siapa pengarah di syarikat itu?')]).toEqual(['ceo', 'company', 'pengarah', 'syarikat']);
  });
});
