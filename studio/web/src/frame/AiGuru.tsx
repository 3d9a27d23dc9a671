import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, Bot, Cpu, FolderTree, MessageSquare, Network, Settings, Share2 } from 'lucide-react';
import { aiMounts } from './mounts';
import { trainingApiUrl } from '../backend/training';
import { fetchWithTimeout, serviceFetch } from '../backend/fetchTimeout';
import { ServiceWaitNotice } from './ServiceWaitNotice';
import { Toast, useToast } from './Toast';
import { isRetrievalOnly } from '../ai/generate';
import { activeAiEngineSettings } from '../ai/settings';

export type AiTabId = 'wizard' | 'chat' | 'settings' | 'registry' | 'federated' | 'vault';

/** A model trained or registered in this session, offered to the chat and registry tabs. */
export interface ExtraModel {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface AiTabProps {
  /** Extra models known to the module (trained or registered). */
  extraModels: ExtraModel[];
  /** Adds a model once (by id) and announces it. */
  onModelSaved: (model: ExtraModel) => void;
  /** Switches to another tab of the module. */
  openTab: (tab: AiTabId) => void;
}

export const AI_TABS: ReadonlyArray<{ id: AiTabId; title: string; icon: typeof Bot }> = [
  { id: 'wizard', title: 'QIV Model Forge', icon: Bot },
  { id: 'chat', title: 'Chat Playground', icon: MessageSquare },
  { id: 'settings', title: 'Inference Settings', icon: Settings },
  { id: 'registry', title: 'Distribution & MoE', icon: Share2 },
  { id: 'federated', title: 'Federated AI Hub', icon: Network },
  { id: 'vault', title: 'RAG Projects & Folders', icon: FolderTree },
];

export interface SystemSpecs {
  cores: string;
  ram: string;
  isOllamaRunning: boolean;
}

/** Reads the training service's system answer; anything without its fields counts as none. */
export function parseSystemSpecs(body: unknown): SystemSpecs | null {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const o = body as Record<string, unknown>;
  const cores = typeof o.cpuCores === 'number' && Number.isFinite(o.cpuCores) ? String(o.cpuCores) : '--';
  const ram = typeof o.totalRamGb === 'number' && Number.isFinite(o.totalRamGb) ? `${o.totalRamGb} GB` : '--';
  return { cores, ram, isOllamaRunning: o.isOllamaRunning === true };
}

/** Adds the models whose id is not listed yet, keeping the list's order. */
export function mergeModels(list: ExtraModel[], more: unknown[]): ExtraModel[] {
  const seen = new Set(list.map((m) => m.id));
  const out = list.slice();
  for (const m of more) {
    if (!m || typeof m !== 'object') continue;
    const id = (m as Record<string, unknown>).id;
    if (typeof id !== 'string' || seen.has(id)) continue;
    seen.add(id);
    const name = (m as Record<string, unknown>).name;
    out.push({ ...(m as object), id, name: typeof name === 'string' ? name : id });
  }
  return out;
}

/**
 * The status request: while the page generates nothing (Retrieval Only, or generation off) the
 * service is asked not to probe the model runner's port, which the page would not use anyway.
 */
export function systemSpecsPath(settings = activeAiEngineSettings()): string {
  return isRetrievalOnly(settings) ? '/api/system-specs?runner=0' : '/api/system-specs';
}

export function AiGuru({ initialTab = 'wizard', onBackToDb }: { initialTab?: AiTabId; onBackToDb: () => void }) {
  const [tab, setTab] = useState<AiTabId>(initialTab);
  const [extraModels, setExtraModels] = useState<ExtraModel[]>([]);
  const [specs, setSpecs] = useState<SystemSpecs | null>(null);
  const { toast, show } = useToast();
  const modelsRef = useRef(extraModels);
  modelsRef.current = extraModels;

  useEffect(() => {
    let alive = true;
    // The status is asked again every 10 seconds: a busy answer is not waited for.
    const poll = async () => {
      try {
        const res = await fetchWithTimeout(trainingApiUrl(systemSpecsPath()), {}, 1500);
        const parsed = res.ok ? parseSystemSpecs(await res.json()) : null;
        if (alive) setSpecs(parsed);
      } catch {
        if (alive) setSpecs(null);
      }
    };
    void poll();
    const timer = setInterval(poll, 10_000);
    void (async () => {
      try {
        const res = await serviceFetch(trainingApiUrl('/api/training/models/trained'), {}, 5000);
        if (!res.ok) return;
        const body: unknown = await res.json();
        const list = Array.isArray(body)
          ? body
          : Array.isArray((body as { models?: unknown })?.models)
            ? (body as { models: unknown[] }).models
            : [];
        if (alive) setExtraModels((cur) => mergeModels(cur, list));
      } catch {
        // No training service: the list stays as it is.
      }
    })();
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const onModelSaved = useCallback(
    (model: ExtraModel) => {
      if (modelsRef.current.some((m) => m.id === model.id)) return;
      setExtraModels((cur) => mergeModels(cur, [model]));
      show(`Model ${model.name} saved and registered successfully!`);
    },
    [show],
  );

  const Panel = aiMounts.aiTabs?.[tab];
  const title = AI_TABS.find((t) => t.id === tab)?.title ?? '';

  return (
    <section className="ai-guru">
      <header className="ai-head">
        <button type="button" className="ghost" onClick={onBackToDb}>
          <ArrowLeft size={14} aria-hidden /> DB Studio
        </button>
        <span className="ai-label">QUORVEL AI GURU</span>
        <span className="badge">SLM PRO</span>
      </header>
      <nav className="ai-tabs" role="tablist">
        {AI_TABS.map(({ id, title: t, icon: Icon }) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            data-tab={id}
            className={tab === id ? 'active' : ''}
            onClick={() => setTab(id)}
          >
            <Icon size={14} aria-hidden /> {t}
          </button>
        ))}
      </nav>
      <div className="ai-status" data-testid="ai-status">
        <Cpu size={14} aria-hidden />
        <span>
          Cores: {specs ? specs.cores : '--'} · RAM: {specs ? specs.ram : '--'}
        </span>
        <span className={`dot ${specs?.isOllamaRunning ? 'on' : 'off'}`} aria-hidden />
        <span>{specs?.isOllamaRunning ? 'Ollama aktif' : 'Status model belum disahkan'}</span>
        <ServiceWaitNotice />
      </div>
      <div className="ai-body" role="tabpanel" aria-label={title}>
        {Panel ? (
          <Panel extraModels={extraModels} onModelSaved={onModelSaved} openTab={setTab} />
        ) : (
          <h2 className="tab-title">{title}</h2>
        )}
      </div>
      <Toast toast={toast} />
    </section>
  );
}
