import { describe, expect, it } from 'vitest';
import {
  adapterConfig,
  artifactUrlPath,
  buildRouter,
  fileBaseName,
  filterCards,
  generatedFiles,
  modelfile,
  modelManifest,
  projectManifest,
  registryList,
  registryTotals,
  TOO_FEW_FOR_ROUTER,
  type ModelCard,
} from './registryLogic';

function card(over: Partial<ModelCard>): ModelCard {
  return {
    id: 'm1',
    name: 'Model',
    version: '1.0.0',
    type: 'finetuned',
    baseBrain: 'Qwen 0.5B',
    paramB: '0.5B',
    adapterSizeMb: 10,
    totalSizeMb: 100,
    trainedOn: ['faq.jsonl'],
    createdAt: '2026-12-12',
    lastUsed: '2026-12-12',
    status: 'ready',
    accuracy: null,
    finalLoss: 1.2,
    description: 'Domain helper',
    tags: ['legal', 'cpu'],
    ...over,
  };
}

describe('file names', () => {
  it.each([
    ['QIV Domain Lite', 'qiv_domain_lite'],
    ['Model-2_A', 'model-2_a'],
    ['Héllo/../x.y', 'h_llo____x_y'],
  ])('%s becomes %s', (name, base) => {
    expect(fileBaseName(name)).toBe(base);
    expect(generatedFiles(card({ name }), 'T').map((f) => f.fileName)).toEqual([
      `${base}.quorv-adapter.json`,
      `${base}.quorv-model.json`,
      `${base}.quorv-project.json`,
      `${base}.Modelfile`,
    ]);
  });
});

describe('generated files', () => {
  const c = card({ name: 'Legal Bot' });
  it('adapter keys in order with two-space indentation', () => {
    const text = adapterConfig(c);
    expect(Object.keys(JSON.parse(text))).toEqual([
      'header', 'modelName', 'baseBrain', 'adapterFormat', 'rank', 'alpha', 'manifestType', 'weightsExtractionNotice',
    ]);
    expect(text.split('\n')[1]).toBe('  "header": "QUORVEL_LORA_ADAPTER_CONFIG_V1",');
    expect(JSON.parse(text)).toMatchObject({ adapterFormat: 'Bfloat16', rank: 16, alpha: 32, manifestType: 'lora-configuration-manifest' });
  });
  it('model and project manifests', () => {
    const model = JSON.parse(modelManifest(c, '2026-12-12T10:00:00.000Z'));
    expect(Object.keys(model)).toEqual(['container', 'manifestType', 'model', 'generatedAt']);
    expect(model.model).toEqual(c);
    expect(model.container).toBe('quorvel-slm-container-v1');
    const project = projectManifest(c, 'T');
    expect(project.split('\n')[1]).toBe('  "bundle": "quorvel-full-project-archive-v1",');
    expect(JSON.parse(project)).toEqual({
      bundle: 'quorvel-full-project-archive-v1',
      manifestType: 'project-archive-manifest',
      projectName: 'Legal Bot_Project_Bundle',
      databaseFile: 'production.quorv',
      modelsIncluded: ['Legal Bot'],
      hnswRouterConfig: { efSearch: 64, m: 16, distance: 'Cosine' },
      generatedAt: 'T',
    });
  });
  it.each([
    ['Qwen 2.5 0.5B', 'FROM qwen2.5:0.5b'],
    ['Qwen 2.5 1.5B', 'FROM qwen2.5:1.5b'],
    ['quorvel/ngram-base', 'FROM qwen2.5:1.5b'],
  ])('Modelfile FROM for %s', (baseBrain, from) => {
    const lines = modelfile(card({ baseBrain })).split('\n');
    expect(lines.filter((l) => l.startsWith('FROM '))).toEqual([from]);
    expect(lines).toContain('PARAMETER temperature 0.7');
    expect(lines).toContain('PARAMETER top_p 0.9');
  });
  it('Modelfile quoting: nothing closes the SYSTEM block early, comments use the file-name form', () => {
    const text = modelfile(card({ name: 'Evil"""\nFROM x', description: 'say """ "hi"' }));
    const system = text.slice(text.indexOf('SYSTEM """') + 10);
    expect(system.indexOf('"""')).toBe(system.length - 4);
    const comments = text.split('\n').filter((l) => l.startsWith('#'));
    expect(comments).toHaveLength(2);
    expect(comments[1]).toBe('# Create the model with: ollama create evil____from_x -f evil____from_x.Modelfile');
    const outside = text.slice(0, text.indexOf('SYSTEM'));
    expect(outside.split('\n').filter((l) => l.startsWith('FROM '))).toEqual(['FROM qwen2.5:0.5b']);
  });
  it('mime types and the bundle URL', () => {
    expect(generatedFiles(card({}), 'T').map((f) => f.mime)).toEqual([
      'application/octet-stream', 'application/octet-stream', 'application/octet-stream', 'text/plain',
    ]);
    expect(artifactUrlPath('m_1 2&x')).toBe('/api/training/artifact?modelId=m_1%202%26x');
  });
});

describe('list, filters and totals', () => {
  const cards = [
    card({ id: 'a', name: 'Alpha', type: 'base', tags: ['core'], totalSizeMb: 500 }),
    card({ id: 'b', name: 'Beta', description: 'Finance ANSWERS', totalSizeMb: 20.5 }),
    card({ id: 'c', name: 'Router', type: 'moe-router', tags: ['swarm'], totalSizeMb: 30 }),
    card({ id: 'd', name: 'Expert', type: 'moe-expert', tags: ['tax'], totalSizeMb: 1 }),
  ];
  it('extra models come first and are not repeated', () => {
    const extra = [card({ id: 'b', name: 'Beta trained' })];
    expect(registryList(extra, cards).map((c) => c.id)).toEqual(['b', 'a', 'c', 'd']);
  });
  it.each([
    ['', 'all', ['a', 'b', 'c', 'd']],
    ['', 'moe', ['c', 'd']],
    ['', 'base', ['a']],
    ['', 'finetuned', ['b']],
    ['answers', 'all', ['b']],
    ['ALP', 'all', ['a']],
    ['SWARM', 'all', ['c']],
    ['tax', 'finetuned', []],
  ] as const)('search %j type %s', (search, type, ids) => {
    expect(filterCards(cards, search, type).map((c) => c.id)).toEqual(ids);
  });
  it('totals', () => {
    expect(registryTotals(cards)).toEqual({ models: 4, finetuned: 1, moe: 2, totalSizeMb: 551.5 });
  });
});

describe('router construction', () => {
  const a = card({ id: 'a', name: 'Law', adapterSizeMb: 10, baseBrain: 'Qwen 0.5B' });
  const b = card({ id: 'b', name: 'Tax', adapterSizeMb: 5.5, baseBrain: 'Other' });
  it('needs two models', () => {
    expect(buildRouter([a], '', 1, '2026-12-12')).toEqual({ ok: false, error: TOO_FEW_FOR_ROUTER });
  });
  it('builds the card', () => {
    const r = buildRouter([a, b], '  ', 1700000000000, '2026-12-12');
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.card).toMatchObject({
      id: 'moe_1700000000000',
      name: 'MoE-Law-Tax',
      version: '1.0.0',
      type: 'moe-router',
      baseBrain: 'Qwen 0.5B',
      adapterSizeMb: 27.5,
      totalSizeMb: 27.5,
      trainedOn: ['Law', 'Tax'],
      createdAt: '2026-12-12',
      status: 'ready',
      finalLoss: 0.395,
      tags: ['moe', 'swarm', 'production', 'dynamic-routing'],
    });
    const named = buildRouter([a, b], 'Swarm', 2, 'd');
    expect(named.ok && named.card.name).toBe('Swarm');
  });
});
