import { useEffect, useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { Toast, useToast } from '../../frame/Toast';
import { requestChatModel } from '../chatLaunch';
import { detectWebGpu, errorMessage, isRetrievalOnly, listOllamaModels, llamaBase, ollamaBase, runTernaryBenchmark, testCloudConnection } from '../generate';
import { fetchWithTimeout } from '../../backend/fetchTimeout';
import {
  ActiveBackend,
  AiEngineSettings,
  changeCloud,
  CLOUD_PROVIDERS,
  CloudProviderId,
  loadAiEngineSettings,
  MODEL_PROFILES,
  PROVIDER_SELECTED_TEXT,
  rememberCloudKey,
  currentCloudKey,
  saveAiEngineSettings,
  TERNARY_BACKEND,
} from '../settings';
import { recallMemory } from '../services';
import { countOf } from '../../data/numbers';

export const TOAST_4S = 4000;

const BACKENDS: Array<{ id: ActiveBackend; title: string; text: string }> = [
  { id: 'webgpu', title: 'In-Page WebGPU', text: 'Runs a small model inside the page (WebGPU, else CPU WebAssembly).' },
  { id: 'ollama', title: 'Ollama Runner', text: 'A local model runner with the Ollama API on port 11434.' },
  { id: 'bundled-llama', title: 'llama.cpp Server', text: 'A local OpenAI-compatible chat server on port 8080.' },
  { id: 'cloud', title: 'Cloud Brain', text: 'A cloud provider with an OpenAI-compatible API; your key stays in memory.' },
  { id: 'wasm-semantic', title: 'Retrieval Only', text: 'No generation: answers are quoted from retrieved records.' },
  { id: TERNARY_BACKEND, title: 'Ternary Kernel Bench', text: 'Measures a ternary (-1/0/1) matrix-vector kernel in the page.' },
];

export function SettingsTab({ openTab }: AiTabProps) {
  const [settings, setSettings] = useState<AiEngineSettings>(() => {
    const s = loadAiEngineSettings();
    s.cloud.apiKey = currentCloudKey();
    return s;
  });
  // undefined: not asked (yet).
  const [ollamaModels, setOllamaModels] = useState<string[] | null | undefined>(undefined);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<string>('');
  const { toast, show } = useToast(TOAST_4S);

  const refreshRunner = async (ms: number) => {
    const models = await listOllamaModels(ollamaBase(settings), ms);
    setOllamaModels(models);
  };

  useEffect(() => {
    // Probe once on opening, unless nothing is generated; the button refreshes later.
    if (!isRetrievalOnly(settings)) void refreshRunner(2000);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const update = (change: Partial<AiEngineSettings>) => {
    setSettings((cur) => {
      const next = { ...cur, ...change };
      saveAiEngineSettings(next);
      return next;
    });
  };
  const updateCloud = (change: Partial<AiEngineSettings['cloud']>) => {
    setSettings((cur) => {
      const next = { ...cur, cloud: changeCloud(cur.cloud, change) };
      rememberCloudKey(next.cloud.apiKey);
      saveAiEngineSettings(next);
      return next;
    });
  };
  const updateCustom = (change: Partial<AiEngineSettings['customModel']>) => {
    setSettings((cur) => {
      const next = { ...cur, customModel: { ...cur.customModel, ...change } };
      saveAiEngineSettings(next);
      return next;
    });
  };

  const chooseBackend = (id: ActiveBackend) => {
    update({ activeBackend: id });
    show(`Switched active inference backend to: ${id.toUpperCase()}`);
  };
  const chooseModel = (id: string) => {
    const profile = MODEL_PROFILES.find((p) => p.id === id);
    setSettings((cur) => {
      const next = { ...cur, selectedModelId: id, customModel: { ...cur.customModel, enabled: false } };
      saveAiEngineSettings(next);
      return next;
    });
    show(`Active base model set to: ${profile?.name ?? id}`);
  };
  const chooseProvider = (id: CloudProviderId) => {
    const p = CLOUD_PROVIDERS.find((x) => x.id === id)!;
    if (id === 'custom') {
      updateCloud({ provider: id });
      return;
    }
    updateCloud({ provider: id, endpoint: p.defaultEndpoint, model: p.defaultModel });
    show(PROVIDER_SELECTED_TEXT[id]);
  };

  const runTest = async () => {
    setTesting(true);
    setTestResult('');
    try {
      setTestResult(await inferenceTest(settings));
    } catch (e) {
      setTestResult(errorMessage(e));
    } finally {
      setTesting(false);
    }
  };

  const provider = CLOUD_PROVIDERS.find((p) => p.id === settings.cloud.provider) ?? CLOUD_PROVIDERS[0];

  return (
    <div className="ai-screen settings-tab">
      <h2>Inference Engine &amp; Model Hub</h2>
      <label className="row">
        <input type="checkbox" checked={settings.isNeuralInferenceEnabled} onChange={(e) => update({ isNeuralInferenceEnabled: e.target.checked })} />
        Neural inference enabled
      </label>

      <section className="card-grid" aria-label="Backends">
        {BACKENDS.map((b) => (
          <button key={b.id} type="button" data-backend={b.id} className={`card ${settings.activeBackend === b.id ? 'active' : ''}`} aria-pressed={settings.activeBackend === b.id} onClick={() => chooseBackend(b.id)}>
            <strong>{b.title}</strong>
            <span>{b.text}</span>
          </button>
        ))}
      </section>

      <section aria-label="Base models">
        <h3>Base models</h3>
        <div className="card-grid">
          {MODEL_PROFILES.map((p) => (
            <button key={p.id} type="button" data-model={p.id} className={`card ${settings.selectedModelId === p.id && !settings.customModel.enabled ? 'active' : ''}`} onClick={() => chooseModel(p.id)}>
              <strong>{p.name}</strong>
              <span>
                {p.size} · RAM {p.ramMinGb}/{p.ramRecGb} GB · {p.webGpu ? 'WebGPU' : 'no WebGPU'} · llama.cpp
              </span>
              <span>{p.description} Best for: {p.bestFor}.</span>
            </button>
          ))}
        </div>
      </section>

      <section className="form" aria-label="Local runners">
        <h3>Local runners</h3>
        <label>
          Ollama endpoint
          <input value={settings.ollamaEndpoint} onChange={(e) => update({ ollamaEndpoint: e.target.value })} />
        </label>
        <button type="button" onClick={() => void refreshRunner(2500)}>Refresh Ollama models</button>
        <span data-testid="ollama-models">{ollamaModels === undefined
            ? isRetrievalOnly(settings) ? 'Ollama not asked (Retrieval Only)' : 'Checking Ollama…'
            : ollamaModels === null ? 'Ollama not reachable' : `${countOf(ollamaModels.length, 'model')}: ${ollamaModels.join(', ')}`}</span>
        <label>
          llama.cpp server URL
          <input value={settings.llamaServerUrl} onChange={(e) => update({ llamaServerUrl: e.target.value })} />
        </label>
        <label>
          llama.cpp threads
          <input type="number" min={1} value={settings.bundledLlamaThreads} onChange={(e) => update({ bundledLlamaThreads: Number(e.target.value) || 1 })} />
        </label>
        <label>
          WebGPU cache (MB)
          <input type="number" min={64} value={settings.webGpuCacheSizeMb} onChange={(e) => update({ webGpuCacheSizeMb: Number(e.target.value) || 64 })} />
        </label>
      </section>

      <section className="form" aria-label="Cloud">
        <h3>Cloud Brain</h3>
        <label>
          Provider
          <select value={settings.cloud.provider} onChange={(e) => chooseProvider(e.target.value as CloudProviderId)}>
            {CLOUD_PROVIDERS.map((p) => (
              <option key={p.id} value={p.id}>{p.name}</option>
            ))}
          </select>
        </label>
        <label>
          API key (kept in memory only)
          <input type="password" autoComplete="off" data-testid="cloud-key" value={settings.cloud.apiKey} onChange={(e) => updateCloud({ apiKey: e.target.value })} />
        </label>
        {provider.keyPage && (
          <a href={provider.keyPage} target="_blank" rel="noreferrer noopener">Get a key</a>
        )}
        <label>
          Endpoint
          <input data-testid="cloud-endpoint" value={settings.cloud.endpoint} onChange={(e) => updateCloud({ endpoint: e.target.value })} />
        </label>
        <label>
          Model
          <input list="cloud-models" value={settings.cloud.model} onChange={(e) => updateCloud({ model: e.target.value })} />
          <datalist id="cloud-models">
            {provider.recommendedModels.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
        </label>
      </section>

      <section className="form" aria-label="Sampling">
        <h3>Sampling</h3>
        <label>
          Temperature
          <input type="number" step={0.05} min={0} max={2} value={settings.temperature} onChange={(e) => update({ temperature: Number(e.target.value) })} />
        </label>
        <label>
          Top-p
          <input type="number" step={0.05} min={0} max={1} value={settings.topP} onChange={(e) => update({ topP: Number(e.target.value) })} />
        </label>
        <label>
          Max tokens
          <input type="number" min={16} value={settings.maxTokens} onChange={(e) => update({ maxTokens: Number(e.target.value) || 16 })} />
        </label>
      </section>

      <section className="form" aria-label="Custom SLM">
        <h3>Custom SLM</h3>
        <label>
          Id
          <input value={settings.customModel.id} onChange={(e) => updateCustom({ id: e.target.value })} />
        </label>
        <label>
          Name
          <input value={settings.customModel.name} onChange={(e) => updateCustom({ name: e.target.value })} />
        </label>
        <label>
          Base family
          <select value={settings.customModel.baseFamily} onChange={(e) => updateCustom({ baseFamily: e.target.value as AiEngineSettings['customModel']['baseFamily'] })}>
            {['qwen', 'smollm', 'llama', 'gemma', 'custom'].map((f) => <option key={f}>{f}</option>)}
          </select>
        </label>
        <label>
          Format
          <select value={settings.customModel.format} onChange={(e) => updateCustom({ format: e.target.value as AiEngineSettings['customModel']['format'] })}>
            {['gguf', 'webllm', 'onnx', 'safetensors'].map((f) => <option key={f}>{f}</option>)}
          </select>
        </label>
        <label>
          Weights URL or path
          <input value={settings.customModel.weightsUrlOrPath} onChange={(e) => updateCustom({ weightsUrlOrPath: e.target.value })} />
        </label>
        <label>
          Context window
          <input type="number" value={settings.customModel.contextWindow} onChange={(e) => updateCustom({ contextWindow: Number(e.target.value) || 512 })} />
        </label>
        <label>
          System prompt
          <textarea value={settings.customModel.systemPrompt} onChange={(e) => updateCustom({ systemPrompt: e.target.value })} />
        </label>
        <button type="button" onClick={() => { update({ customModel: { ...settings.customModel, enabled: true } }); show(`Custom SLM activated: ${settings.customModel.name}`); }}>
          Save &amp; Activate Custom SLM
        </button>
      </section>

      <section className="actions">
        <button type="button" className="primary" disabled={testing} onClick={() => void runTest()}>
          {testing ? 'Testing…' : 'Test Inference Now'}
        </button>
        <output data-testid="inference-test">{testResult}</output>
        <button type="button" onClick={() => { requestChatModel(settings.customModel.enabled ? settings.customModel.name : settings.selectedModelId); openTab('chat'); }}>
          Launch Chat Playground with Selected Engine
        </button>
        <button type="button" onClick={() => openTab('vault')}>Generate &amp; Export LoRA Training Dataset from Vault →</button>
      </section>
      <Toast toast={toast} />
    </div>
  );
}

/** "Test Inference Now" for the active backend. */
export async function inferenceTest(settings: AiEngineSettings): Promise<string> {
  const started = performance.now();
  switch (settings.activeBackend) {
    case 'ollama': {
      const res = await fetchWithTimeout(
        `${ollamaBase(settings)}/api/generate`,
        {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ model: settings.customModel.enabled ? settings.customModel.id : settings.selectedModelId, prompt: 'Reply with one short sentence: are you online?', stream: false, options: { num_predict: 32 } }),
        },
        10_000,
      );
      if (!res.ok) throw new Error(`Ollama answered HTTP ${res.status}`);
      const body = (await res.json()) as { response?: unknown };
      return `Ollama answered in ${Math.round(performance.now() - started)} ms: ${typeof body.response === 'string' ? body.response : ''}`;
    }
    case 'cloud': {
      const r = await testCloudConnection(settings.cloud);
      return r.success ? `Cloud Brain connected in ${r.latencyMs} ms: ${r.message}` : `Cloud Brain test failed: ${r.message}`;
    }
    case 'webgpu': {
      const gpu = await detectWebGpu();
      return gpu.supported ? `WebGPU Hardware Verified: ${gpu.adapterName} active & ready.` : gpu.error ?? '';
    }
    case TERNARY_BACKEND: {
      const r = runTernaryBenchmark();
      return `Ternary kernel: ${r.gops.toFixed(2)} GOPS (1000 rounds of 512×256 in ${r.elapsedMs.toFixed(1)} ms).`;
    }
    case 'bundled-llama': {
      const url = llamaBase(settings);
      try {
        const res = await fetchWithTimeout(`${url}/health`, {}, 3000);
        if (res.ok) return `llama.cpp server at ${url} is online and ready.`;
      } catch {
        // Reported below.
      }
      return `llama.cpp server at ${url} is not reachable. Start it via: llama-server -m <model.gguf> --port 8080`;
    }
    default: {
      const r = await recallMemory('QuorvelDB', 1);
      return `Memory engine ${r.engine} answered a recall in ${r.elapsedMs.toFixed(3)} ms.`;
    }
  }
}
