import { describe, expect, it } from 'vitest';
import {
  defaultBaseModel,
  percentText,
  startBlocker,
  BASE_CATALOGUE,
  checkBeforeDataset,
  checkProfile,
  clampSampleLimit,
  cudaWarning,
  epochText,
  initialForm,
  interpreterText,
  lossText,
  missingDependencies,
  ramClassGroup,
  ramFitness,
  sizeText,
  startRequest,
  teacherWarning,
  type Capabilities,
  type DatasetProfile,
  type StartState,
} from './forgeLogic';

const caps: Capabilities = {
  ready: true,
  engine: 'quorvel-cpu-ngram',
  python: null,
  dependencies: { trainer: true, huggingface_hub: false },
  optionalDependencies: { bitsandbytes: false },
  cudaAvailable: false,
  maxUploadMb: 25,
};

describe('form rules', () => {
  it.each([
    [0, 1], ['', 1], [-5, 1], ['-1', 1], ['abc', 1], [1, 1], ['37', 37], [200, 200], [201, 200], ['9999', 200], [12.7, 12],
  ] as const)('sample limit %j becomes %d', (input, out) => {
    expect(clampSampleLimit(input)).toBe(out);
  });
  it.each([
    [0, '0 bytes'], [1023, '1023 bytes'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [27262976, '26.0 MB'],
  ])('size %d reads %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
  it.each([
    ['Qwen/Qwen3-0.6B', 8, 'Sesuai'],
    ['Qwen/Qwen3-1.7B', 8, 'Perlu sekitar 16 GB RAM'],
    ['microsoft/Phi-4-mini-instruct', 23.5, 'Perlu sekitar 24 GB RAM'],
    ['quorvel/ngram-base', 2, 'Sesuai'],
    ['some/other-model', 64, 'Semak sendiri'],
    ['Qwen/Qwen3-0.6B', null, 'Semak sendiri'],
  ] as const)('RAM fitness of %s with %s GB', (base, ram, text) => {
    expect(ramFitness(base, ram)).toBe(text);
  });
  it('catalogue groups by RAM class', () => {
    expect(BASE_CATALOGUE[0].id).toBe('quorvel/ngram-base');
    expect(initialForm().baseModel).toBe('Qwen/Qwen3-0.6B');
    expect(defaultBaseModel(true)).toBe('Qwen/Qwen3-0.6B');
    expect(defaultBaseModel(false)).toBe('quorvel/ngram-base');
    expect(BASE_CATALOGUE.map((r) => ramClassGroup(r.ramGb))).toEqual([
      '8 GB class', '8 GB class', '12-16 GB class', '8 GB class', '8 GB class', '12-16 GB class', '12-16 GB class', '24 GB class', '24 GB class', '24 GB class',
    ]);
  });
  it('start blockers name the first thing to fix, and none when all is set', () => {
    const all = { active: false, validating: false, hasDataset: true, ready: true, downloaded: true, teacherShort: false, teacherUnconfirmed: false };
    expect(startBlocker(all)).toBeNull();
    expect(startBlocker({ ...all, ready: false, hasDataset: false })).toMatch(/^Enjin latihan belum sedia/);
    expect(startBlocker({ ...all, hasDataset: false, downloaded: false })).toBe('Pilih atau import dataset dahulu.');
    expect(startBlocker({ ...all, downloaded: false })).toMatch(/^Model asas belum tersedia/);
    expect(startBlocker({ ...all, teacherUnconfirmed: true })).toMatch(/persetujuan/);
  });
  it.each([
    [42, '42%'], [-5, '-5%'], [140, '140%'], [33.333, '33.3%'], [Number.NaN, '0%'],
  ])('percent %s reads %s beside the bar', (p, text) => {
    expect(percentText(p)).toBe(text);
  });
  it('teacher warnings', () => {
    expect(teacherWarning(false, 500, 20)).toBeNull();
    expect(teacherWarning(true, 20, 20)).toBeNull();
    expect(teacherWarning(true, 50, 20)).toBe('50 output kosong memerlukan teacher. Naikkan had sampel API kepada sekurang-kurangnya 50.');
    expect(teacherWarning(true, 250, 200)).toBe('250 output kosong memerlukan teacher. Had maksimum ialah 200; isi sebahagian output sebelum latihan.');
  });
  it('preflight texts', () => {
    expect(missingDependencies(caps)).toBe('Belum dipasang: huggingface_hub.');
    expect(missingDependencies({ ...caps, dependencies: { trainer: true } })).toBeNull();
    expect(cudaWarning(caps)).toBeNull();
    expect(cudaWarning({ ...caps, cudaAvailable: true })).toBe('CUDA dikesan tetapi bitsandbytes belum dipasang untuk QLoRA 4-bit.');
    expect(interpreterText(caps)).toBe('-');
    expect(interpreterText({ ...caps, python: '3.11.2' })).toBe('3.11.2');
    expect(interpreterText(null)).toBe('-');
  });
  it('run texts', () => {
    expect(lossText(null)).toBe('Belum diukur');
    expect(lossText(1.23456)).toBe('1.2346');
    expect(epochText({ epoch: 0, epochsTotal: 0 })).toBe('Belum mula');
    expect(epochText({ epoch: 1.25, epochsTotal: 3 })).toBe('1.3 / 3');
  });
});

describe('start checks in order', () => {
  const ready: StartState = {
    form: { ...initialForm(), baseModel: '__custom__', customModelId: ' quorvel/ngram-base ' },
    capabilities: caps,
    localModels: [{ modelId: 'quorvel/ngram-base', available: true, bytes: 0, localPath: 'quorvel/ngram-base' }],
    teacherTested: false,
    hasDataset: true,
  };
  const steps: [string, (s: StartState) => StartState, string][] = [
    ['name', (s) => ({ ...s, form: { ...s.form, modelName: '  ' } }), 'Nama model diperlukan'],
    ['instruction', (s) => ({ ...s, form: { ...s.form, systemInstruction: '\n' } }), 'Arahan sistem diperlukan'],
    ['capabilities', (s) => ({ ...s, capabilities: null }), 'Lengkapkan kebergantungan enjin sebelum latihan'],
    ['base', (s) => ({ ...s, form: { ...s.form, customModelId: ' ' } }), 'Pilih atau masukkan model asas'],
    ['downloaded', (s) => ({ ...s, form: { ...s.form, baseModel: 'Qwen/Qwen3-0.6B' } }), 'Muat turun model asas ke cache offline terlebih dahulu'],
    ['consent', (s) => ({ ...s, form: { ...s.form, teacherEnabled: true } }), 'Persetujuan penghantaran data ke teacher API diperlukan'],
    ['tested', (s) => ({ ...s, form: { ...s.form, teacherEnabled: true, consent: true } }), 'Uji sambungan teacher API sebelum latihan'],
    ['dataset', (s) => ({ ...s, teacherTested: true, hasDataset: false }), 'Pilih dataset terlebih dahulu'],
  ];
  it('each check alone gives its text', () => {
    expect(checkBeforeDataset(ready)).toBeNull();
    for (const [, breakIt, text] of steps) expect(checkBeforeDataset(breakIt(ready))).toBe(text);
  });
  it('an earlier failing check wins over every later one', () => {
    // Steps 0-2 and 5-7 touch separate fields; each pair keeps the earlier text.
    const separate = [0, 1, 2, 5, 7];
    for (const i of separate)
      for (const j of separate)
        if (i < j) expect(checkBeforeDataset(steps[j][1](steps[i][1](ready)))).toBe(steps[i][2]);
    expect(checkBeforeDataset(steps[4][1](steps[2][1](ready)))).toBe(steps[2][2]);
    expect(checkBeforeDataset(steps[7][1](steps[4][1](ready)))).toBe(steps[4][2]);
  });
  it('missing outputs above the limit stop the start, even at the 200 ceiling', () => {
    const profile = { missingOutputs: 250 } as DatasetProfile;
    const form = { ...initialForm(), teacherEnabled: true, teacherMaxSamples: clampSampleLimit(500) };
    expect(checkProfile(form, profile)).toBe('250 output kosong melebihi had 200 sampel teacher');
    expect(checkProfile({ ...form, teacherEnabled: false }, profile)).toBeNull();
  });
});

describe('start request', () => {
  it('keys in order, trimmed, learning rate as a number', () => {
    const form = {
      ...initialForm(),
      modelName: '  Bot ',
      baseModel: '__custom__',
      customModelId: ' quorvel/ngram-base ',
      teacherBaseUrl: ' http://127.0.0.1:9/v1 ',
      teacherModel: ' m ',
    };
    const profile: DatasetProfile = {
      name: 'a.jsonl', rows: 2, bytes: 10, sha256: 'ab', path: 'ds_1', missingOutputs: 0, preview: [],
    };
    const req = startRequest(form, profile, 'quorvel/ngram-base');
    expect(Object.keys(req)).toEqual([
      'modelName', 'baseModel', 'baseModelPath', 'hfToken', 'systemInstruction', 'datasetPath', 'datasetProfile',
      'epochs', 'batchSize', 'learningRate', 'maxLength', 'teacher',
    ]);
    expect(Object.keys(req.teacher)).toEqual(['enabled', 'baseUrl', 'model', 'apiKey', 'maxSamples', 'reviewExisting', 'consent']);
    expect(req).toMatchObject({ modelName: 'Bot', baseModel: 'quorvel/ngram-base', learningRate: 0.0002, maxLength: 512, datasetPath: 'ds_1' });
    expect(req.teacher).toMatchObject({ baseUrl: 'http://127.0.0.1:9/v1', model: 'm' });
  });
});
