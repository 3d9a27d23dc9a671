import { useEffect, useMemo, useRef, useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { Toast, useToast } from '../../frame/Toast';
import { errorMessage } from '../generate';
import { Markdown } from '../Markdown';
import { vaultServices } from '../services';
import { activeAiEngineSettings, AI_SETTINGS_EVENT, AiEngineSettings } from '../settings';
import { extractFileText, sourceTypeOf } from './extract';
import { CORS_PROXY_HOST, fetchPageText, pageName } from './pageText';
import {
  askVault,
  ChunkCategory,
  Folder,
  indexChunks,
  makeChunks,
  pickFolder,
  sampleChunks,
  sampleDocuments,
  sampleFolders,
  sampleProjects,
  seedSampleChunks,
  VaultChunk,
  VaultDocument,
  VaultMessage,
} from './vault';
import { countOf } from '../../data/numbers';

const TOAST_MS = 4000;

type Dialog = null | 'folder' | 'url' | 'note';

export function RagVault(_props: AiTabProps) {
  const [projects] = useState(sampleProjects);
  const [projectId, setProjectId] = useState(projects[0].id);
  const [folders, setFolders] = useState<Folder[]>(sampleFolders);
  const [documents, setDocuments] = useState<VaultDocument[]>(sampleDocuments);
  const [chunks, setChunks] = useState<VaultChunk[]>(sampleChunks);
  const [destination, setDestination] = useState('');
  const [messages, setMessages] = useState<VaultMessage[]>([]);
  const [question, setQuestion] = useState('');
  const [asking, setAsking] = useState(false);
  const askingRef = useRef(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [chunkFolder, setChunkFolder] = useState('ALL');
  const [chunkFilter, setChunkFilter] = useState('');
  const [inspectDoc, setInspectDoc] = useState<string | null>(null);
  const [settings, setSettings] = useState<AiEngineSettings>(() => activeAiEngineSettings());
  const [embedProgress, setEmbedProgress] = useState<number | null>(null);
  const { toast, show } = useToast(TOAST_MS);

  // dialog fields
  const [folderName, setFolderName] = useState('');
  const [urlAddress, setUrlAddress] = useState('');
  const [urlTitle, setUrlTitle] = useState('');
  const [noteTitle, setNoteTitle] = useState('');
  const [noteText, setNoteText] = useState('');

  useEffect(() => {
    void seedSampleChunks(vaultServices);
    const follow = (e: Event) => setSettings((e as CustomEvent<AiEngineSettings>).detail);
    window.addEventListener(AI_SETTINGS_EVENT, follow);
    return () => window.removeEventListener(AI_SETTINGS_EVENT, follow);
  }, []);

  const project = projects.find((p) => p.id === projectId)!;
  const projectFolders = folders.filter((f) => f.projectId === projectId);
  const ensure = () => vaultServices.ensureEmbedder((pct) => setEmbedProgress(pct)).finally(() => setEmbedProgress(null));

  const addProcessing = (doc: VaultDocument) => setDocuments((cur) => [doc, ...cur]);
  const removeDoc = (id: string) => setDocuments((cur) => cur.filter((d) => d.id !== id));

  /** Chunks, embeds and stores a text for a document already listed as processing. */
  const ingest = async (doc: VaultDocument, text: string, category: ChunkCategory): Promise<{ count: number; method: string }> => {
    const made = makeChunks(doc, text, category);
    await ensure();
    const method = await indexChunks(made, vaultServices);
    setChunks((cur) => [...cur.filter((c) => c.docId !== doc.id), ...made]);
    setDocuments((cur) => cur.map((d) => (d.id === doc.id ? { ...d, status: 'indexed', chunksCount: made.length, previewText: text.trim().slice(0, 200) } : d)));
    return { count: made.length, method };
  };

  const newDoc = (id: string, folder: Folder | undefined, name: string, sourceType: VaultDocument['sourceType'], sizeBytes: number, url?: string): VaultDocument => ({
    id, projectId, folderId: folder?.id ?? '', name, sourceType, url, chunksCount: 0, sizeBytes, status: 'processing', activeForRag: true, createdAt: new Date(), previewText: 'Extracting text…',
  });

  const uploadFiles = async (files: FileList | null) => {
    if (!files) return;
    for (const file of Array.from(files)) {
      const folder = pickFolder(folders, projectId, destination);
      const doc = newDoc(`doc_${Date.now()}`, folder, file.name, sourceTypeOf(file.name), file.size);
      addProcessing(doc);
      try {
        const text = await extractFileText(file);
        const { count, method } = await ingest(doc, text, 'Uploaded Document');
        show(`"${file.name}" indexed for real: ${countOf(count, 'chunk')} embedded (${method})`);
      } catch (e) {
        removeDoc(doc.id);
        show(`Ingestion failed: ${errorMessage(e)}`);
      }
    }
  };

  const fetchUrl = async () => {
    const address = urlAddress.trim();
    if (!address) return;
    const name = pageName(urlTitle, address);
    const folder = pickFolder(folders, projectId, destination, ['URL', 'Web']);
    const doc = newDoc(`doc_url_${Date.now()}`, folder, name, 'url', 0, address);
    setDialog(null);
    addProcessing(doc);
    try {
      const text = await fetchPageText(address);
      const { count } = await ingest({ ...doc, sizeBytes: text.length }, text, 'Web Content');
      show(`"${name}" fetched & indexed for real (${countOf(count, 'chunk')})`);
    } catch (e) {
      removeDoc(doc.id);
      show(`URL ingestion failed: ${errorMessage(e)}`);
    }
  };

  const addNote = async () => {
    if (!noteTitle.trim() || !noteText.trim()) return;
    const title = noteTitle.trim();
    const folder = pickFolder(folders, projectId, destination, ['Note', 'SOP']);
    const doc = newDoc(`doc_note_${Date.now()}`, folder, `${title}.md`, 'note', noteText.length);
    setDialog(null);
    addProcessing(doc);
    try {
      const { count } = await ingest(doc, noteText, 'Manual Note');
      show(`Note "${title}" embedded & indexed (${countOf(count, 'chunk')})`);
      setNoteTitle('');
      setNoteText('');
    } catch (e) {
      removeDoc(doc.id);
      show(`Ingestion failed: ${errorMessage(e)}`);
    }
  };

  const addFolder = () => {
    const name = folderName.trim();
    if (!name) return;
    setFolders((cur) => [...cur, { id: `fold_${Date.now()}`, projectId, name, iconColor: '#64748b' }]);
    setFolderName('');
    setDialog(null);
  };

  const deleteDoc = async (doc: VaultDocument) => {
    removeDoc(doc.id);
    setChunks((cur) => cur.filter((c) => c.docId !== doc.id));
    await vaultServices.deleteDocChunks(doc.id).catch(() => undefined);
    show(`Document "${doc.name}" removed from index.`);
  };

  const ask = async () => {
    const q = question.trim();
    if (!q || askingRef.current) return;
    askingRef.current = true;
    setAsking(true);
    setQuestion('');
    setMessages((cur) => [...cur, { id: `msg_${Date.now()}_u`, sender: 'user', text: q, citations: [] }]);
    try {
      await ensure();
      const answer = await askVault({ question: q, project, documents, folders, settings }, vaultServices);
      setMessages((cur) => [...cur, answer]);
    } finally {
      askingRef.current = false;
      setAsking(false);
    }
  };

  const visibleChunks = useMemo(() => {
    const f = chunkFilter.trim().toLowerCase();
    return chunks.filter(
      (c) => c.projectId === projectId && (chunkFolder === 'ALL' || c.folderId === chunkFolder) && (!inspectDoc || c.docId === inspectDoc) && (!f || c.text.toLowerCase().includes(f) || c.docName.toLowerCase().includes(f)),
    );
  }, [chunks, projectId, chunkFolder, chunkFilter, inspectDoc]);

  return (
    <div className="ai-screen rag-vault">
      <h2>RAG Project Vault</h2>
      <div className="row wrap">
        <label>
          Active Knowledge Project
          <select value={projectId} onChange={(e) => { setProjectId(e.target.value); setDestination(''); setChunkFolder('ALL'); setInspectDoc(null); }}>
            {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
          </select>
        </label>
        <label>
          Upload destination
          <select data-testid="destination" value={destination} onChange={(e) => setDestination(e.target.value)}>
            <option value="">Auto-select</option>
            {projectFolders.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
          </select>
        </label>
        <label className="button">
          Upload files
          <input type="file" multiple data-testid="vault-upload" accept=".pdf,.docx,.doc,.txt,.md,.csv,.json" onChange={(e) => { void uploadFiles(e.target.files); e.target.value = ''; }} />
        </label>
        <button type="button" onClick={() => setDialog('url')}>Fetch URL</button>
        <button type="button" onClick={() => setDialog('note')}>Add Note</button>
        {embedProgress !== null && <span className="muted">Loading embedder… {embedProgress}%</span>}
      </div>

      <div className="vault-layout">
        <section aria-label="Knowledge Folders">
          <h3>
            Knowledge Folders <button type="button" onClick={() => setDialog('folder')}>+ Folder</button>
          </h3>
          {projectFolders.map((f) => (
            <div key={f.id} className="folder" data-folder={f.name}>
              <h4 style={{ color: f.iconColor }}>{f.name}</h4>
              <ul>
                {documents.filter((d) => d.folderId === f.id && d.projectId === projectId).map((d) => (
                  <li key={d.id} data-testid="vault-doc" data-status={d.status}>
                    <span className="doc-name">{d.name}</span> <span className="muted">{d.status === 'indexed' ? countOf(d.chunksCount, 'chunk') : d.previewText}</span>
                    <label>
                      <input type="checkbox" checked={d.activeForRag} onChange={() => setDocuments((cur) => cur.map((x) => (x.id === d.id ? { ...x, activeForRag: !x.activeForRag } : x)))} /> active
                    </label>
                    <button type="button" onClick={() => setInspectDoc(inspectDoc === d.id ? null : d.id)}>Chunks</button>
                    <button type="button" aria-label={`Delete ${d.name}`} onClick={() => void deleteDoc(d)}>Delete</button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </section>

        <section aria-label="Chunk browser">
          <h3>Chunks</h3>
          <div className="row">
            <select aria-label="Chunk folder" value={chunkFolder} onChange={(e) => setChunkFolder(e.target.value)}>
              <option value="ALL">ALL</option>
              {projectFolders.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
            </select>
            <input aria-label="Filter chunks" placeholder="Filter chunks" value={chunkFilter} onChange={(e) => setChunkFilter(e.target.value)} />
          </div>
          <ol className="chunks" data-testid="chunk-list">
            {visibleChunks.map((c) => (
              <li key={c.id} data-testid="vault-chunk">
                <div className="muted">{c.docName} · #{c.chunkIndex} · {c.category} · {c.charCount} chars</div>
                <Markdown text={c.text} />
              </li>
            ))}
          </ol>
        </section>

        <section aria-label="Ask">
          <h3>Ask the vault</h3>
          <div className="chat-log" data-testid="vault-answers">
            {messages.map((m) => (
              <article key={m.id} className={`msg ${m.sender}`} data-mode={m.groundingMode ?? ''}>
                {m.sender === 'ai' ? <Markdown text={m.text} /> : <p className="md-p">{m.text}</p>}
                {m.citations.length > 0 && (
                  <ul className="citations">
                    {m.citations.map((c, i) => (
                      <li key={i} data-testid="citation">{c.docName} · {c.folderName} · {c.similarity}</li>
                    ))}
                  </ul>
                )}
              </article>
            ))}
          </div>
          <form className="row" onSubmit={(e) => { e.preventDefault(); void ask(); }}>
            <input aria-label="Question" data-testid="vault-question" value={question} onChange={(e) => setQuestion(e.target.value)} />
            <button type="submit" disabled={asking}>Ask</button>
          </form>
        </section>
      </div>

      {dialog === 'folder' && (
        <div role="dialog" aria-label="New Knowledge Folder" className="dialog">
          <h3>New Knowledge Folder</h3>
          <input aria-label="Folder name" value={folderName} onChange={(e) => setFolderName(e.target.value)} />
          <button type="button" onClick={addFolder}>Create</button>
          <button type="button" onClick={() => setDialog(null)}>Cancel</button>
        </div>
      )}
      {dialog === 'url' && (
        <div role="dialog" aria-label="Fetch web page" className="dialog">
          <h3>Fetch web page</h3>
          <input aria-label="Address" data-testid="url-address" placeholder="https://…" value={urlAddress} onChange={(e) => setUrlAddress(e.target.value)} />
          <p className="muted" data-testid="proxy-note">This address is fetched through a public CORS proxy ({CORS_PROXY_HOST}), which sees the address you enter.</p>
          <input aria-label="Title" placeholder="Title (optional)" value={urlTitle} onChange={(e) => setUrlTitle(e.target.value)} />
          <button type="button" onClick={() => void fetchUrl()}>Fetch &amp; Index</button>
          <button type="button" onClick={() => setDialog(null)}>Cancel</button>
        </div>
      )}
      {dialog === 'note' && (
        <div role="dialog" aria-label="Add note" className="dialog">
          <h3>Add note</h3>
          <input aria-label="Note title" value={noteTitle} onChange={(e) => setNoteTitle(e.target.value)} />
          <textarea aria-label="Note text" value={noteText} onChange={(e) => setNoteText(e.target.value)} />
          <button type="button" onClick={() => void addNote()}>Embed &amp; Index</button>
          <button type="button" onClick={() => setDialog(null)}>Cancel</button>
        </div>
      )}
      <Toast toast={toast} />
    </div>
  );
}
