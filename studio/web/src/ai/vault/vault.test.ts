import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AiEngineSettings, defaultAiEngineSettings } from '../settings';
import { askVault, indexChunks, makeChunks, pickFolder, sampleDocuments, sampleFolders, sampleProjects, seedSampleChunks, StoredChunk, VaultServices } from './vault';

function memoryServices(scores: Record<string, number> = {}): VaultServices & { stored: Map<string, StoredChunk>; searches: Array<string[] | undefined> } {
  const stored = new Map<string, StoredChunk>();
  const searches: Array<string[] | undefined> = [];
  return {
    stored,
    searches,
    ensureEmbedder: async () => undefined,
    embeddingMethod: () => 'TF-IDF fallback',
    embedTexts: async (texts) => texts.map(() => [1, 0, 0]),
    putChunks: async (chunks) => { for (const c of chunks) stored.set(c.id, c); },
    deleteDocChunks: async (docId) => { for (const [k, c] of stored) if (c.docId === docId) stored.delete(k); },
    loadAllChunks: async () => [...stored.values()],
    searchChunks: async (_q, k, docIds) => {
      searches.push(docIds);
      return [...stored.values()]
        .filter((c) => !docIds || docIds.includes(c.docId))
        .map((record) => ({ record, score: scores[record.id] ?? 0 }))
        .sort((a, b) => b.score - a.score)
        .slice(0, k);
    },
  };
}

const project = sampleProjects()[0];
const settings = (change: (s: AiEngineSettings) => void = () => undefined) => {
  const s = defaultAiEngineSettings();
  change(s);
  return s;
};

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => undefined));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('vault ingestion', () => {
  it('cuts, embeds and stores chunks with their ids and names', async () => {
    const services = memoryServices();
    const doc = { ...sampleDocuments()[0], id: 'doc_42', name: 'a.txt' };
    const chunks = makeChunks(doc, 'x'.repeat(2000), 'Uploaded Document');
    expect(chunks.map((c) => c.id)).toEqual(['chk_doc_42_1', 'chk_doc_42_2', 'chk_doc_42_3']);
    expect(await indexChunks(chunks, services)).toBe('TF-IDF fallback');
    expect(services.stored.get('chk_doc_42_2')).toMatchObject({ docId: 'doc_42', chunkIndex: 2, docName: 'a.txt', folderId: doc.folderId });
  });

  it('seeds only the sample chunks the store lacks', async () => {
    const services = memoryServices();
    await seedSampleChunks(services);
    const first = services.stored.size;
    services.stored.delete('chk_doc_sample_triage_1');
    const put = vi.spyOn(services, 'putChunks');
    await seedSampleChunks(services);
    expect(services.stored.size).toBe(first);
    expect(put.mock.calls[0][0].map((c) => c.id)).toEqual(['chk_doc_sample_triage_1']);
  });

  it.each([
    ['the destination', 'fold_med_drugs', ['URL', 'Web'], 'fold_med_drugs'],
    ['a hinted folder', '', ['URL', 'Web'], 'fold_med_web'],
    ['the first folder', '', ['Note', 'SOP'], 'fold_med_sop'],
    ['no hint matches', 'fold_legal_reg', ['Nothing'], 'fold_med_sop'],
  ])('new content goes to %s', (_name, destination, hints, id) => {
    expect(pickFolder(sampleFolders(), 'proj_medical', destination, hints)?.id).toBe(id);
  });
});

describe('askVault', () => {
  const docs = sampleDocuments();
  const folders = sampleFolders();

  async function seeded(scores: Record<string, number>) {
    const services = memoryServices(scores);
    await seedSampleChunks(services);
    return services;
  }

  it('cites document, folder and percentage in the extractive answer, searching the active documents', async () => {
    const services = await seeded({ chk_doc_sample_triage_2: 0.4567, chk_doc_sample_paracetamol_1: 0.15 });
    const m = await askVault({ question: 'When is the clinic open?', project, documents: docs, folders, settings: settings() }, services);
    expect(m.groundingMode).toBe('extractive');
    expect(m.text).toMatch(/^Grounded answer from \*\*Medical Knowledge Base\*\* \(extractive on-device mode\):/);
    expect(m.text).toContain('• [45.7% match] [Page 2] Non-urgent');
    expect(m.citations).toEqual([{ docName: 'Triage_Protocol_2026.pdf', folderName: 'Clinical SOPs', similarity: '45.7%' }]);
    expect(services.searches[0]).toEqual(['doc_sample_triage', 'doc_sample_paracetamol']);
  });

  it('without active documents in the project the search covers every chunk', async () => {
    const services = await seeded({});
    const inactive = docs.map((d) => ({ ...d, activeForRag: false }));
    const m = await askVault({ question: 'q', project, documents: inactive, folders, settings: settings() }, services);
    expect(services.searches[0]).toBeUndefined();
    expect(m.groundingMode).toBe('empty');
    expect(m.text).toContain('No matching records found in active documents of **Medical Knowledge Base**');
  });

  it('answers neurally through the runner, and extractively when it is unreachable', async () => {
    const services = await seeded({ chk_doc_sample_triage_2: 0.5 });
    const input = { question: 'When?', project, documents: docs, folders, settings: settings((s) => { s.activeBackend = 'ollama'; }) };
    const prompts: unknown[] = [];
    vi.stubGlobal('fetch', async (_u: string, init: RequestInit) => {
      prompts.push(JSON.parse(init.body as string).prompt);
      return new Response(JSON.stringify({ response: 'Open 8 to 10 (Triage_Protocol_2026.pdf).' }));
    });
    const neural = await askVault(input, services);
    expect(neural).toMatchObject({ groundingMode: 'neural', text: 'Open 8 to 10 (Triage_Protocol_2026.pdf).' });
    expect(prompts[0]).toMatch(/^Context:\n\[Page 2\].*\n\nQuestion: When\?\n\nAnswer using ONLY the context above\. Cite document names inline\.$/s);
    vi.stubGlobal('fetch', async () => { throw new TypeError('Failed to fetch'); });
    const fallback = await askVault(input, services);
    expect(fallback.groundingMode).toBe('extractive');
    expect(fallback.text).toMatch(/^Grounded answer from \*\*Medical Knowledge Base\*\* \(extractive mode — neural backend unreachable\):/);
  });

  it('a failing store answers the retrieval error', async () => {
    const services = { ...memoryServices(), searchChunks: async () => { throw new Error('IndexedDB closed'); } };
    const m = await askVault({ question: 'q', project, documents: docs, folders, settings: settings() }, services);
    expect(m.text).toBe('Retrieval error: IndexedDB closed');
  });
});
