import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { takeRequestedChatModel } from '../chatLaunch';
import { isRetrievalOnly, onInPageProgress, ProgressInfo } from '../generate';
import { Markdown } from '../Markdown';
import { recallForChat, rememberForChat, searchForChat, searchInPageForChat } from '../services';
import { activeAiEngineSettings, AI_SETTINGS_EVENT, AiEngineSettings, saveAiEngineSettings } from '../settings';
import { AUTO_SELECT, buildModelList, chatReply, ChatModelEntry, probeRunnerAtStart } from './chatReply';
import {
  clearLearned,
  knowledgeSavedMessage,
  learnFact,
  loadLearned,
  loadSystemPrompt,
  saveLearned,
  saveSystemPrompt,
  SYSTEM_PROMPT_PRESETS,
} from './learned';
import { classifyFact, LearnedMemory, parseTeaching, recallLearned } from './teaching';
import { countOf } from '../../data/numbers';

export interface ChatMessageRecord {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  timestamp: number;
  tokensUsed?: number;
  latencyMs?: number;
  model?: string;
  isRecall?: boolean;
  recalledCategory?: string;
}

let seq = 0;
const nextId = () => `msg_${Date.now()}_${++seq}`;

function welcome(modelName: string): ChatMessageRecord {
  return { id: nextId(), role: 'assistant', content: `Chat ready. Active model: **${modelName}**. Teach me facts with "remember: …" or ask a question.`, timestamp: Date.now(), model: modelName };
}

export function ChatPlayground({ extraModels }: AiTabProps) {
  const [settings, setSettings] = useState<AiEngineSettings>(() => activeAiEngineSettings());
  const [runnerModels, setRunnerModels] = useState<string[]>([]);
  // null: not known yet, or not asked (Retrieval Only makes no request).
  const [runnerOnline, setRunnerOnline] = useState<boolean | null>(null);
  const [learned, setLearned] = useState<LearnedMemory[]>(() => loadLearned());
  const [systemPrompt, setSystemPrompt] = useState(() => loadSystemPrompt());
  const [autoLearn, setAutoLearn] = useState(true);
  const [modelId, setModelId] = useState<string>(() => takeRequestedChatModel() ?? AUTO_SELECT);
  const [messages, setMessages] = useState<ChatMessageRecord[]>(() => [welcome(modelId)]);
  const [input, setInput] = useState('');
  const [pending, setPending] = useState(false);
  const pendingRef = useRef(false);
  const logRef = useRef<HTMLElement>(null);
  // The log scrolls within its panel: each new message (and the pending line) is brought into view.
  useLayoutEffect(() => {
    const log = logRef.current;
    if (log) log.scrollTop = log.scrollHeight;
  }, [messages, pending]);
  const [loadProgress, setLoadProgress] = useState<ProgressInfo | null>(null);

  useEffect(() => {
    onInPageProgress((p) => setLoadProgress(p.status === 'ready' || p.status === 'done' ? null : p));
    return () => onInPageProgress(null);
  }, []);

  useEffect(() => {
    const follow = (e: Event) => setSettings((e as CustomEvent<AiEngineSettings>).detail);
    window.addEventListener(AI_SETTINGS_EVENT, follow);
    return () => window.removeEventListener(AI_SETTINGS_EVENT, follow);
  }, []);

  // The runner is asked at start and again whenever Retrieval Only is switched, never while it holds.
  const retrievalOnly = isRetrievalOnly(settings);
  useEffect(() => {
    let current = true;
    void probeRunnerAtStart(activeAiEngineSettings(), saveAiEngineSettings).then((r) => {
      if (!current) return;
      setRunnerOnline(r.online);
      setRunnerModels(r.models);
    });
    return () => {
      current = false;
    };
  }, [retrievalOnly]);

  // A model handed over by the forge (through requestChatModel) leads the list.
  const [forgeModelId] = useState(modelId);
  const models = useMemo(
    () => buildModelList(settings, runnerModels, extraModels, extraModels.find((m) => m.id === forgeModelId) ?? null),
    [settings, runnerModels, extraModels, forgeModelId],
  );
  const model: ChatModelEntry = models.find((m) => m.id === modelId || m.name === modelId) ?? models.find((m) => m.id === AUTO_SELECT)!;

  const storeLearned = (list: LearnedMemory[]) => {
    setLearned(list);
    saveLearned(list);
  };

  const teach = async (text: string, teaching = classifyFact(text)) => {
    const m = await learnFact(teaching, rememberForChat);
    setLearned((cur) => {
      const list = [m, ...cur];
      saveLearned(list);
      return list;
    });
    return m;
  };

  const append = (m: ChatMessageRecord) => setMessages((cur) => [...cur, m]);

  const send = async () => {
    const text = input.trim();
    if (!text || pendingRef.current) return;
    pendingRef.current = true;
    setPending(true);
    setInput('');
    append({ id: nextId(), role: 'user', content: text, timestamp: Date.now() });
    try {
      const teaching = autoLearn ? parseTeaching(text) : null;
      if (teaching) {
        const started = performance.now();
        const m = await teach(text, teaching);
        append({ id: nextId(), role: 'assistant', content: knowledgeSavedMessage(m), timestamp: Date.now(), model: 'Knowledge Vault', latencyMs: Math.round(performance.now() - started), tokensUsed: 0 });
        return;
      }
      const recall = await recallLearned(text, learned, recallForChat);
      const reply = await chatReply(text, model, settings.temperature, settings.maxTokens, recall, systemPrompt, { settings, search: searchForChat, searchInPage: searchInPageForChat });
      append({
        id: nextId(), role: 'assistant', content: reply.content, timestamp: Date.now(), tokensUsed: reply.tokens, latencyMs: reply.latency,
        model: reply.engine, isRecall: recall !== null, recalledCategory: recall?.memory.category,
      });
    } finally {
      pendingRef.current = false;
      setPending(false);
    }
  };

  const saveMessage = async (text: string) => {
    const m = await teach(text);
    append({ id: nextId(), role: 'assistant', content: knowledgeSavedMessage(m), timestamp: Date.now(), model: 'Knowledge Vault' });
  };

  const stats = useMemo(() => {
    const answered = messages.filter((m) => m.role === 'assistant' && m.latencyMs !== undefined);
    const tokens = messages.reduce((n, m) => n + (m.tokensUsed ?? Math.round(m.content.length / 4)), 0);
    const avg = answered.length ? Math.round(answered.reduce((n, m) => n + (m.latencyMs ?? 0), 0) / answered.length) : 0;
    return { count: messages.length, tokens, avg, engine: answered[answered.length - 1]?.model ?? model.name };
  }, [messages, model.name]);

  return (
    <div className="ai-screen chat-playground">
      <header className="row wrap">
        <label>
          Model
          <select data-testid="chat-model" value={model.id} onChange={(e) => setModelId(e.target.value)}>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
                {m.trained ? ' (trained, available)' : ''}
              </option>
            ))}
          </select>
        </label>
        <span className="badge" data-testid="runner-state">{retrievalOnly ? 'Ollama not asked (Retrieval Only)' : runnerOnline === null ? 'Checking Ollama…' : runnerOnline ? 'Ollama online' : 'Ollama offline'}</span>
        <span className="badge" data-testid="chat-backend">Backend: {settings.isNeuralInferenceEnabled ? settings.activeBackend : 'retrieval only'}</span>
        <label className="row">
          <input type="checkbox" checked={autoLearn} onChange={(e) => setAutoLearn(e.target.checked)} /> Auto-learn
        </label>
        <button type="button" onClick={() => setMessages([welcome(model.name)])}>Reset</button>
      </header>

      <section className="row wrap" aria-label="System prompt">
        {SYSTEM_PROMPT_PRESETS.map((p) => (
          <button key={p.label} type="button" onClick={() => { setSystemPrompt(p.text); saveSystemPrompt(p.text); }}>{p.label}</button>
        ))}
        <textarea aria-label="System prompt text" value={systemPrompt} onChange={(e) => { setSystemPrompt(e.target.value); saveSystemPrompt(e.target.value); }} />
      </section>

      <div className="chat-layout">
        <section className="chat-log" aria-label="Messages" data-testid="chat-log" ref={logRef}>
          {messages.map((m) => (
            <article key={m.id} className={`msg ${m.role}`} data-role={m.role}>
              {m.role === 'assistant' ? <Markdown text={m.content} /> : <p className="md-p">{m.content}</p>}
              <footer>
                {m.model && <span data-testid="msg-model">{m.model}</span>}
                {m.tokensUsed !== undefined && <span> · {countOf(m.tokensUsed, 'token')}</span>}
                {m.latencyMs !== undefined && <span> · {m.latencyMs} ms</span>}
                {m.isRecall && <span> · recall: {m.recalledCategory}</span>}
                {m.role === 'user' && (
                  <button type="button" className="link" onClick={() => void saveMessage(m.content)}>Save to Quad Memory</button>
                )}
              </footer>
            </article>
          ))}
          {pending && <p className="muted">Thinking…</p>}
          {pending && loadProgress && (
            <p className="muted">
              Loading in-page model: {loadProgress.file ?? loadProgress.status}
              {typeof loadProgress.progress === 'number' ? ` ${Math.round(loadProgress.progress)}%` : ''}
            </p>
          )}
        </section>

        <aside className="learned" aria-label="Learned facts">
          <h3>Learned facts ({learned.length})</h3>
          <button type="button" onClick={() => { clearLearned(); setLearned([]); }}>Delete all</button>
          <ul>
            {learned.map((m) => (
              <li key={m.id} data-testid="learned-fact" data-category={m.category}>
                <strong>{m.category}</strong> <span>{m.fact}</span>
                <button type="button" aria-label={`Delete fact ${m.fact}`} onClick={() => storeLearned(learned.filter((x) => x.id !== m.id))}>✕</button>
              </li>
            ))}
          </ul>
          <dl className="stats">
            <dt>Messages</dt><dd>{stats.count}</dd>
            <dt>Estimated tokens</dt><dd>{stats.tokens}</dd>
            <dt>Average latency</dt><dd>{stats.avg} ms</dd>
            <dt>Chat engine</dt><dd>{stats.engine}</dd>
            <dt>Memory engine</dt><dd>{learned[0]?.wasmStoreEngine ?? 'page'}</dd>
          </dl>
        </aside>
      </div>

      <form className="row" onSubmit={(e) => { e.preventDefault(); void send(); }}>
        <textarea
          aria-label="Message"
          data-testid="chat-input"
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="submit" className="primary" disabled={pending}>Send</button>
      </form>
    </div>
  );
}
