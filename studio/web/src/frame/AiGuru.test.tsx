import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { AiTabProps } from './AiGuru';

// Two stand-in tabs: the forge saves a model (twice), the chat lists what it is handed.
vi.mock('./mounts', () => ({
  dbMounts: {},
  aiMounts: {
    aiTabs: {
      wizard: ({ onModelSaved }: AiTabProps) => (
        <button type="button" onClick={() => onModelSaved({ id: 'm1', name: 'Tiny QIV' })}>
          save
        </button>
      ),
      chat: ({ extraModels }: AiTabProps) => <ul>{extraModels.map((m) => <li key={m.id}>{m.name}</li>)}</ul>,
    },
  },
}));

const { AiGuru } = await import('./AiGuru');

let root: Root;
let host: HTMLDivElement;
const fetchMock = vi.fn();

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.unstubAllGlobals();
  fetchMock.mockReset();
});

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
});

function tab(name: string): HTMLButtonElement {
  return [...host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent?.includes(name))!;
}

describe('AiGuru frame', () => {
  it('adds a saved model once, announces it, and hands the list to the other tabs', async () => {
    fetchMock.mockImplementation((url: string) =>
      Promise.resolve(
        new Response(url.endsWith('/api/training/models/trained') ? JSON.stringify({ models: [{ id: 'trained-1', name: 'From service' }] }) : '{}', {
          status: url.endsWith('/api/training/models/trained') ? 200 : 500,
        }),
      ),
    );
    await act(async () => root.render(<AiGuru onBackToDb={() => {}} />));
    await flush();
    const save = [...host.querySelectorAll('button')].find((b) => b.textContent === 'save')!;
    await act(async () => save.click());
    await act(async () => save.click());
    expect(host.querySelector('[role="status"]')?.textContent).toBe('Model Tiny QIV saved and registered successfully!');
    await act(async () => tab('Chat Playground').click());
    expect([...host.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['From service', 'Tiny QIV']);
    // Tabs without a screen show their title.
    await act(async () => tab('Federated AI Hub').click());
    expect(host.querySelector('.tab-title')?.textContent).toBe('Federated AI Hub');
  });

  it('shows the service status, or dashes without one', async () => {
    fetchMock.mockImplementation((url: string) =>
      url.endsWith('/api/system-specs')
        ? Promise.resolve(new Response(JSON.stringify({ cpuCores: 16, totalRamGb: 31.4, isOllamaRunning: true }), { status: 200 }))
        : Promise.reject(new TypeError('refused')),
    );
    await act(async () => root.render(<AiGuru initialTab="vault" onBackToDb={() => {}} />));
    await flush();
    const strip = host.querySelector('[data-testid="ai-status"]')!.textContent;
    expect(strip).toContain('Cores: 16 · RAM: 31.4 GB');
    expect(strip).toContain('Ollama aktif');
    expect(host.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toContain('RAG Projects & Folders');
  });

  it.each([
    ['generation on', { activeBackend: 'webgpu', isNeuralInferenceEnabled: true }, false],
    ['Retrieval Only', { activeBackend: 'wasm-semantic', isNeuralInferenceEnabled: true }, true],
    ['generation off', { activeBackend: 'ollama', isNeuralInferenceEnabled: false }, true],
  ])('with %s the status poll %s tells the service to leave the runner alone', async (_name, stored, quiet) => {
    localStorage.setItem('quorvel_ai_engine_settings_v1', JSON.stringify(stored));
    try {
      fetchMock.mockImplementation(() => Promise.reject(new TypeError('refused')));
      await act(async () => root.render(<AiGuru initialTab="vault" onBackToDb={() => {}} />));
      await flush();
      const polls = fetchMock.mock.calls.map(([url]) => String(url)).filter((u) => u.includes('/api/system-specs'));
      expect(polls).toEqual([`http://127.0.0.1:3020/api/system-specs${quiet ? '?runner=0' : ''}`]);
    } finally {
      localStorage.clear();
    }
  });
});
