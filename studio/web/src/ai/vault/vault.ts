// The RAG vault's records and flows without the screen: sample content, ingestion of a
// text into stored chunks, and answering a question from the best chunks.
import { errorMessage, generateReply } from '../generate';
import type { AiEngineSettings } from '../settings';
import type { RagChunk } from '../../memory/vectorStore';
import { chunkText } from './chunker';

export interface Project { id: string; name: string; description: string; color: string; createdAt: string }
export interface Folder { id: string; projectId: string; name: string; iconColor: string }
export type SourceType = 'pdf' | 'docx' | 'txt' | 'url' | 'note';
export interface VaultDocument {
  id: string;
  projectId: string;
  folderId: string;
  name: string;
  sourceType: SourceType;
  url?: string;
  chunksCount: number;
  sizeBytes: number;
  status: 'processing' | 'indexed';
  activeForRag: boolean;
  createdAt: Date;
  previewText: string;
}
export type ChunkCategory = 'Uploaded Document' | 'Web Content' | 'Manual Note';
export interface VaultChunk {
  id: string;
  projectId: string;
  folderId: string;
  docId: string;
  docName: string;
  category: ChunkCategory;
  chunkIndex: number;
  text: string;
  charCount: number;
  createdAt: Date;
}
export interface Citation { docName: string; folderName: string; similarity: string }
export interface VaultMessage {
  id: string;
  sender: 'user' | 'ai';
  text: string;
  citations: Citation[];
  groundingMode?: 'extractive' | 'neural' | 'empty';
  latencyMs?: number;
}

export type StoredChunk = RagChunk;

/** The page services the vault stands on: the embedder and the vector store. */
export interface VaultServices {
  ensureEmbedder(onProgress?: (pct: number) => void): Promise<void>;
  embeddingMethod(): string;
  embedTexts(texts: string[]): Promise<number[][]>;
  putChunks(chunks: StoredChunk[]): Promise<void>;
  deleteDocChunks(docId: string): Promise<void>;
  loadAllChunks(): Promise<StoredChunk[]>;
  searchChunks(query: string, k: number, docIds?: string[]): Promise<Array<{ record: StoredChunk; score: number }>>;
}

const day = new Date('2026-01-15T09:00:00Z');

export function sampleProjects(): Project[] {
  return [
    { id: 'proj_medical', name: 'Medical Knowledge Base', description: 'Clinic procedures, drug references and patient-care SOPs', color: '#10b981', createdAt: day.toISOString() },
    { id: 'proj_legal', name: 'Legal & Compliance Vault', description: 'Contracts, regulations and internal governance', color: '#6366f1', createdAt: day.toISOString() },
  ];
}

export function sampleFolders(): Folder[] {
  return [
    { id: 'fold_med_sop', projectId: 'proj_medical', name: 'Clinical SOPs', iconColor: '#10b981' },
    { id: 'fold_med_drugs', projectId: 'proj_medical', name: 'Drug References', iconColor: '#f59e0b' },
    { id: 'fold_med_web', projectId: 'proj_medical', name: 'Web & URL Sources', iconColor: '#0ea5e9' },
    { id: 'fold_legal_contracts', projectId: 'proj_legal', name: 'Contracts', iconColor: '#6366f1' },
    { id: 'fold_legal_reg', projectId: 'proj_legal', name: 'Regulations', iconColor: '#ef4444' },
    { id: 'fold_legal_notes', projectId: 'proj_legal', name: 'Notes & SOP Memos', iconColor: '#a855f7' },
  ];
}

const SAMPLE_TEXTS: Array<{ doc: Omit<VaultDocument, 'chunksCount' | 'sizeBytes' | 'status' | 'activeForRag' | 'createdAt' | 'previewText'>; chunks: string[] }> = [
  {
    doc: { id: 'doc_sample_triage', projectId: 'proj_medical', folderId: 'fold_med_sop', name: 'Triage_Protocol_2026.pdf', sourceType: 'pdf' },
    chunks: [
      '[Page 1] Emergency triage: patients with chest pain, breathing difficulty or loss of consciousness are seen immediately (Category 1). Vital signs are recorded within 5 minutes of arrival.',
      '[Page 2] Non-urgent walk-in patients are registered at the front desk and seen in order of arrival. The clinic operates from 8:00 am to 10:00 pm, Monday to Saturday.',
    ],
  },
  {
    doc: { id: 'doc_sample_paracetamol', projectId: 'proj_medical', folderId: 'fold_med_drugs', name: 'Paracetamol_Dosage.docx', sourceType: 'docx' },
    chunks: ['Adult paracetamol dose: 500 mg to 1 g every 4 to 6 hours, not exceeding 4 g in 24 hours. Reduce the maximum for patients with liver impairment.'],
  },
  {
    doc: { id: 'doc_sample_pdpa', projectId: 'proj_legal', folderId: 'fold_legal_reg', name: 'PDPA_Summary.txt', sourceType: 'txt' },
    chunks: ['Personal data may be processed only with the consent of the data subject and for the purpose disclosed at collection. Data must not be kept longer than the purpose requires.'],
  },
];

export function sampleDocuments(): VaultDocument[] {
  return SAMPLE_TEXTS.map(({ doc, chunks }) => ({
    ...doc,
    chunksCount: chunks.length,
    sizeBytes: chunks.join('\n\n').length,
    status: 'indexed',
    activeForRag: true,
    createdAt: day,
    previewText: chunks[0].slice(0, 200),
  }));
}

export function sampleChunks(): VaultChunk[] {
  return SAMPLE_TEXTS.flatMap(({ doc, chunks }) => chunkRecords(doc, chunks, 'Uploaded Document', day));
}

/** Embeds and stores the sample chunks the store lacks. */
export async function seedSampleChunks(services: VaultServices): Promise<void> {
  try {
    const have = new Set((await services.loadAllChunks()).map((c) => c.id));
    const missing = sampleChunks().filter((c) => !have.has(c.id));
    if (missing.length === 0) return;
    const vectors = await services.embedTexts(missing.map((c) => c.text));
    await services.putChunks(missing.map((c, i) => toStored(c, vectors[i])));
  } catch (e) {
    console.warn('[RAG] Seed vector warm-up skipped:', errorMessage(e));
  }
}

function toStored(c: VaultChunk, vector: number[]): StoredChunk {
  return { id: c.id, docId: c.docId, chunkIndex: c.chunkIndex, text: c.text, vector, folderId: c.folderId, docName: c.docName };
}

type ChunkOwner = Pick<VaultDocument, 'id' | 'projectId' | 'folderId' | 'name'>;

function chunkRecords(doc: ChunkOwner, pieces: string[], category: ChunkCategory, createdAt: Date): VaultChunk[] {
  return pieces.map((text, i) => ({
    id: `chk_${doc.id}_${i + 1}`,
    projectId: doc.projectId,
    folderId: doc.folderId,
    docId: doc.id,
    docName: doc.name,
    category,
    chunkIndex: i + 1,
    text,
    charCount: text.length,
    createdAt,
  }));
}

export function makeChunks(doc: VaultDocument, text: string, category: ChunkCategory, now = new Date()): VaultChunk[] {
  return chunkRecords(doc, chunkText(text), category, now);
}

/** Embeds and stores chunks; answers the embedding method used, for the toast. */
export async function indexChunks(chunks: VaultChunk[], services: VaultServices): Promise<string> {
  await services.ensureEmbedder();
  const vectors = await services.embedTexts(chunks.map((c) => c.text));
  await services.putChunks(chunks.map((c, i) => toStored(c, vectors[i])));
  return services.embeddingMethod();
}

/** The folder for new content: the destination, else the first whose name has a hint, else the first. */
export function pickFolder(folders: Folder[], projectId: string, destination: string, hints: string[] = []): Folder | undefined {
  const own = folders.filter((f) => f.projectId === projectId);
  const chosen = own.find((f) => f.id === destination);
  if (chosen) return chosen;
  for (const f of own) if (hints.some((h) => f.name.includes(h))) return f;
  return own[0];
}

export const RAG_SYSTEM_PROMPT =
  'You are a grounded RAG assistant for QuorvelDB Studio. Answer only from the supplied context, cite document names, and never invent facts that the context does not contain.';

export interface AskInput {
  question: string;
  project: Project;
  documents: VaultDocument[];
  folders: Folder[];
  settings: AiEngineSettings;
}

export async function askVault(input: AskInput, services: VaultServices, now = Date.now()): Promise<VaultMessage> {
  const started = performance.now();
  const id = `msg_${now}`;
  try {
    await services.ensureEmbedder();
    const active = input.documents.filter((d) => d.projectId === input.project.id && d.activeForRag).map((d) => d.id);
    const hits = await services.searchChunks(input.question, 4, active.length > 0 ? active : undefined);
    const kept = hits.filter((h) => h.score > 0.15);
    const latency = () => Math.round(performance.now() - started);
    if (kept.length === 0) {
      return {
        id, sender: 'ai', citations: [], groundingMode: 'empty', latencyMs: latency(),
        text: `No matching records found in active documents of **${input.project.name}** (best cosine score below threshold). Please verify your knowledge sources are uploaded and marked active.`,
      };
    }
    const folderName = (folderId?: string) => input.folders.find((f) => f.id === folderId)?.name ?? 'General';
    const citations = kept.map((h) => ({
      docName: h.record.docName ?? h.record.docId,
      folderName: folderName(h.record.folderId),
      similarity: `${(h.score * 100).toFixed(1)}%`,
    }));
    const bullets = kept.map((h, i) => `• [${citations[i].similarity} match] ${h.record.text}`).join('\n');
    const s = input.settings;
    if (s.isNeuralInferenceEnabled && (s.activeBackend === 'ollama' || s.activeBackend === 'cloud')) {
      const prompt = `Context:\n${kept.map((h) => h.record.text).join('\n\n---\n\n')}\n\nQuestion: ${input.question}\n\nAnswer using ONLY the context above. Cite document names inline.`;
      try {
        const r = await generateReply(prompt, RAG_SYSTEM_PROMPT, s, started);
        return { id, sender: 'ai', text: r.text, citations, groundingMode: 'neural', latencyMs: latency() };
      } catch {
        return {
          id, sender: 'ai', citations, groundingMode: 'extractive', latencyMs: latency(),
          text: `Grounded answer from **${input.project.name}** (extractive mode — neural backend unreachable):\n\n${bullets}`,
        };
      }
    }
    return {
      id, sender: 'ai', citations, groundingMode: 'extractive', latencyMs: latency(),
      text: `Grounded answer from **${input.project.name}** (extractive on-device mode):\n\n${bullets}`,
    };
  } catch (e) {
    return { id, sender: 'ai', text: `Retrieval error: ${errorMessage(e)}`, citations: [], latencyMs: Math.round(performance.now() - started) };
  }
}
