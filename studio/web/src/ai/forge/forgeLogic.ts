// The model forge's pure rules: the base-model catalogue, form limits, texts shown for sizes and
// fitness, the start checks in their order and the start request.
import { groupDigits } from '../../data/numbers';

export interface CatalogueRow {
  id: string;
  label: string;
  family: string;
  params: string;
  ramGb: number;
  access: string;
  tier: 'balanced' | 'preview' | 'ultralight' | 'heavy';
  note: string;
}

export const CUSTOM_BASE = '__custom__';
export const CUSTOM_BASE_LABEL = 'Hugging Face ID lain...';

/** The base model the local service trains on its CPU with nothing to download. */
export const OFFLINE_BASE = 'quorvel/ngram-base';

export const BASE_CATALOGUE: CatalogueRow[] = [
  { id: OFFLINE_BASE, label: 'Quorvel n-gram (luar talian)', family: 'Quorvel', params: 'n-gram', ramGb: 1, access: 'Terbina dalam', tier: 'ultralight', note: 'Dilatih pada CPU tanpa muat turun; tersedia walaupun tiada hub model.' },
  { id: 'Qwen/Qwen3-0.6B', label: 'Qwen 3 0.6B', family: 'Qwen', params: '0.6B', ramGb: 8, access: 'Open weights', tier: 'balanced', note: 'Pilihan lalai yang seimbang untuk domain kecil.' },
  { id: 'Qwen/Qwen3.5-0.8B', label: 'Qwen 3.5 0.8B', family: 'Qwen', params: '0.8B', ramGb: 12, access: 'Apache-2.0', tier: 'preview', note: 'Versi pratonton dengan konteks lebih panjang.' },
  { id: 'google/gemma-3-270m-it', label: 'Gemma 3 270M IT', family: 'Google', params: '270M', ramGb: 8, access: 'Terima syarat Gemma', tier: 'ultralight', note: 'Sangat ringan; perlu menerima syarat Gemma di hub.' },
  { id: 'HuggingFaceTB/SmolLM2-360M-Instruct', label: 'SmolLM2 360M Instruct', family: 'Hugging Face', params: '360M', ramGb: 8, access: 'Open weights', tier: 'ultralight', note: 'Kecil dan pantas untuk ujian awal.' },
  { id: 'google/gemma-3-1b-it', label: 'Gemma 3 1B IT', family: 'Google', params: '1B', ramGb: 12, access: 'Terima syarat Gemma', tier: 'balanced', note: 'Arahan lebih kukuh dengan saiz sederhana.' },
  { id: 'Qwen/Qwen3-1.7B', label: 'Qwen 3 1.7B', family: 'Qwen', params: '1.7B', ramGb: 16, access: 'Open weights', tier: 'balanced', note: 'Lebih berkebolehan; perlukan RAM lebih.' },
  { id: 'HuggingFaceTB/SmolLM3-3B', label: 'SmolLM3 3B', family: 'Hugging Face', params: '3B', ramGb: 24, access: 'Open weights', tier: 'heavy', note: 'Model berat untuk mesin berkuasa.' },
  { id: 'microsoft/Phi-4-mini-instruct', label: 'Phi-4 Mini Instruct', family: 'Microsoft', params: '3.8B', ramGb: 24, access: 'MIT', tier: 'heavy', note: 'Penaakulan kuat; latihan lebih perlahan.' },
  { id: 'ibm-granite/granite-4.2-3b', label: 'Granite 4.2 3B', family: 'IBM', params: '3B class', ramGb: 24, access: 'Open weights', tier: 'heavy', note: 'Sesuai untuk dokumen perusahaan.' },
];

export function ramClassGroup(ramGb: number): string {
  if (ramGb <= 8) return '8 GB class';
  if (ramGb <= 16) return '12-16 GB class';
  return '24 GB class';
}

export const DEFAULT_SYSTEM_INSTRUCTION =
  'Jawab hanya berdasarkan pengetahuan domain yang dilatih. Jika bukti tidak mencukupi, nyatakan ketidakpastian dengan jelas.';

export interface ForgeForm {
  modelName: string;
  baseModel: string;
  customModelId: string;
  hfToken: string;
  systemInstruction: string;
  epochs: number;
  batchSize: number;
  learningRate: string;
  maxTokens: number;
  teacherEnabled: boolean;
  teacherBaseUrl: string;
  teacherModel: string;
  teacherApiKey: string;
  teacherMaxSamples: number;
  reviewExisting: boolean;
  consent: boolean;
  databasePath: string;
  tableName: string;
}

export function initialForm(): ForgeForm {
  return {
    modelName: 'QIV-Domain-Lite',
    baseModel: DEFAULT_HUB_BASE,
    customModelId: '',
    hfToken: '',
    systemInstruction: DEFAULT_SYSTEM_INSTRUCTION,
    epochs: 3,
    batchSize: 2,
    learningRate: '0.0002',
    maxTokens: 512,
    teacherEnabled: false,
    teacherBaseUrl: '',
    teacherModel: '',
    teacherApiKey: '',
    teacherMaxSamples: 20,
    reviewExisting: false,
    consent: false,
    databasePath: '',
    tableName: 'training_examples',
  };
}

/** The sample limit after any change: 0, blanks, negatives and non-numbers become 1, above 200 becomes 200. */
export function clampSampleLimit(value: string | number): number {
  const n = typeof value === 'number' ? value : Number.parseInt(value, 10);
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(200, Math.floor(n));
}

/**
 * Why the start button is disabled, in the order a user can fix things; null when it is enabled.
 */
export function startBlocker(s: {
  active: boolean;
  validating: boolean;
  hasDataset: boolean;
  ready: boolean;
  downloaded: boolean;
  teacherShort: boolean;
  teacherUnconfirmed: boolean;
}): string | null {
  if (s.active) return 'Latihan sedang berjalan.';
  if (!s.ready) return 'Enjin latihan belum sedia: jalankan perkhidmatan latihan tempatan dan semak semula enjin.';
  if (s.validating) return 'Dataset sedang disahkan.';
  if (!s.hasDataset) return 'Pilih atau import dataset dahulu.';
  if (!s.downloaded) return 'Model asas belum tersedia di mesin ini: muat turun dahulu, atau pilih model luar talian.';
  if (s.teacherShort) return 'Had sampel teacher terlalu rendah untuk output yang kosong.';
  if (s.teacherUnconfirmed) return 'Teacher memerlukan persetujuan dan ujian sambungan yang berjaya.';
  return null;
}

/** The first hub model of the catalogue, the default where hub models can be fetched. */
export const DEFAULT_HUB_BASE = 'Qwen/Qwen3-0.6B';

/** The base model to start on: the offline one when no hub model can train here. */
export function defaultBaseModel(hubAvailable: boolean): string {
  return hubAvailable ? DEFAULT_HUB_BASE : OFFLINE_BASE;
}

/** The chosen base model's id: the catalogue id, or the trimmed custom id. */
export function chosenBaseModel(form: Pick<ForgeForm, 'baseModel' | 'customModelId'>): string {
  return form.baseModel === CUSTOM_BASE ? form.customModelId.trim() : form.baseModel;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function ramFitness(baseModel: string, totalRamGb: number | null | undefined): string {
  const row = BASE_CATALOGUE.find((r) => r.id === baseModel);
  if (!row || totalRamGb === null || totalRamGb === undefined || !Number.isFinite(totalRamGb)) return 'Semak sendiri';
  if (totalRamGb >= row.ramGb) return 'Sesuai';
  return `Perlu sekitar ${row.ramGb} GB RAM`;
}

/** The warning while the teacher is on and more outputs are missing than the sample limit; none otherwise. */
export function teacherWarning(teacherEnabled: boolean, missingOutputs: number, limit: number): string | null {
  if (!teacherEnabled || missingOutputs <= limit) return null;
  const advice =
    missingOutputs > 200
      ? 'Had maksimum ialah 200; isi sebahagian output sebelum latihan.'
      : `Naikkan had sampel API kepada sekurang-kurangnya ${missingOutputs}.`;
  return `${missingOutputs} output kosong memerlukan teacher. ${advice}`;
}

export interface ExportSource {
  kind: string;
  databaseName: string;
  tableName: string;
  rows: number;
  exportSha256: string;
}

export interface DatasetProfile {
  name: string;
  rows: number;
  bytes: number;
  sha256: string;
  source?: ExportSource;
  path: string;
  missingOutputs: number;
  preview: { instruction: string; output: string }[];
}

export interface Capabilities {
  ready: boolean;
  engine: string;
  python: string | null;
  dependencies: Record<string, boolean>;
  optionalDependencies: Record<string, boolean>;
  cudaAvailable: boolean;
  maxUploadMb: number;
}

export interface LocalModel {
  modelId: string;
  available: boolean;
  bytes: number;
  localPath: string;
}

export function isDownloaded(models: LocalModel[], modelId: string): boolean {
  return models.some((m) => m.modelId === modelId && m.available);
}

export function missingDependencies(caps: Capabilities | null): string | null {
  if (!caps) return null;
  const names = Object.entries(caps.dependencies ?? {})
    .filter(([, ok]) => !ok)
    .map(([name]) => name);
  return names.length > 0 ? `Belum dipasang: ${names.join(', ')}.` : null;
}

export function cudaWarning(caps: Capabilities | null): string | null {
  if (caps?.cudaAvailable && !caps.optionalDependencies?.bitsandbytes)
    return 'CUDA dikesan tetapi bitsandbytes belum dipasang untuk QLoRA 4-bit.';
  return null;
}

/** The interpreter version as shown; "-" when the service has none. */
export function interpreterText(caps: Capabilities | null): string {
  return caps && typeof caps.python === 'string' && caps.python !== '' ? caps.python : '-';
}

export interface StartState {
  form: ForgeForm;
  capabilities: Capabilities | null;
  localModels: LocalModel[];
  teacherTested: boolean;
  hasDataset: boolean;
}

/**
 * The start checks that come before the dataset, in their order; the first failure's text, or
 * null when the dataset step may follow.
 */
export function checkBeforeDataset(s: StartState): string | null {
  if (s.form.modelName.trim() === '') return 'Nama model diperlukan';
  if (s.form.systemInstruction.trim() === '') return 'Arahan sistem diperlukan';
  if (!s.capabilities?.ready) return 'Lengkapkan kebergantungan enjin sebelum latihan';
  const base = chosenBaseModel(s.form);
  if (base === '') return 'Pilih atau masukkan model asas';
  if (!isDownloaded(s.localModels, base)) return 'Muat turun model asas ke cache offline terlebih dahulu';
  if (s.form.teacherEnabled && !s.form.consent) return 'Persetujuan penghantaran data ke teacher API diperlukan';
  if (s.form.teacherEnabled && !s.teacherTested) return 'Uji sambungan teacher API sebelum latihan';
  if (!s.hasDataset) return 'Pilih dataset terlebih dahulu';
  return null;
}

/** The check after the profile is known. */
export function checkProfile(form: ForgeForm, profile: DatasetProfile): string | null {
  if (form.teacherEnabled && profile.missingOutputs > form.teacherMaxSamples)
    return `${profile.missingOutputs} output kosong melebihi had ${form.teacherMaxSamples} sampel teacher`;
  return null;
}

/** The start request body, keys in the service's order. */
export function startRequest(form: ForgeForm, profile: DatasetProfile, baseModelPath: string) {
  return {
    modelName: form.modelName.trim(),
    baseModel: chosenBaseModel(form),
    baseModelPath,
    hfToken: form.hfToken,
    systemInstruction: form.systemInstruction,
    datasetPath: profile.path,
    datasetProfile: {
      name: profile.name,
      rows: profile.rows,
      bytes: profile.bytes,
      sha256: profile.sha256,
      source: profile.source,
    },
    epochs: form.epochs,
    batchSize: form.batchSize,
    learningRate: Number(form.learningRate),
    maxLength: form.maxTokens,
    teacher: {
      enabled: form.teacherEnabled,
      baseUrl: form.teacherBaseUrl.trim(),
      model: form.teacherModel.trim(),
      apiKey: form.teacherApiKey,
      maxSamples: form.teacherMaxSamples,
      reviewExisting: form.reviewExisting,
      consent: form.consent,
    },
  };
}

export type RunStatus = 'idle' | 'preparing' | 'training' | 'packaging' | 'done' | 'error';

export const RUN_LABELS: Record<RunStatus, string> = {
  idle: 'Sedia dikonfigurasi',
  preparing: 'Menyediakan enjin',
  training: 'Latihan berjalan',
  packaging: 'Membina artifak',
  done: 'Sedia diterbitkan',
  error: 'Latihan gagal',
};

export interface TrainingRun {
  status: RunStatus;
  percent: number;
  epoch: number;
  epochsTotal: number;
  loss: number | null;
  evalLoss: number | null;
  currentStep: string;
  outputDir: string;
  manifestPath: string;
  artifactPath: string;
  completedModel: Record<string, unknown> | null;
  logs: { t: string; msg: string }[];
  error: string | null;
}

export function initialRun(): TrainingRun {
  return {
    status: 'idle',
    percent: 0,
    epoch: 0,
    epochsTotal: 0,
    loss: null,
    evalLoss: null,
    currentStep: 'Belum dijalankan',
    outputDir: '',
    manifestPath: '',
    artifactPath: '',
    completedModel: null,
    logs: [],
    error: null,
  };
}

export function isActive(status: RunStatus): boolean {
  return status === 'preparing' || status === 'training' || status === 'packaging';
}

export function lossText(loss: number | null | undefined): string {
  return typeof loss === 'number' && Number.isFinite(loss) ? loss.toFixed(4) : 'Belum diukur';
}

export function epochText(run: Pick<TrainingRun, 'epoch' | 'epochsTotal'>): string {
  return run.epochsTotal === 0 ? 'Belum mula' : `${run.epoch.toFixed(1)} / ${run.epochsTotal}`;
}

/** The percentage beside the bar, as the service reports it (only the bar is clamped). */
export function percentText(percent: number): string {
  return `${Number.isFinite(percent) ? Math.round(percent * 10) / 10 : 0}%`;
}

export function barPercent(percent: number): number {
  return Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
}

export function sourceLine(profile: DatasetProfile): string | null {
  const s = profile.source;
  return s ? `Sumber QuorvelDB: ${s.databaseName} / ${s.tableName} (${groupDigits(s.rows)} contoh)` : null;
}

export function shaText(sha256: string): string {
  return `${sha256.slice(0, 16)}...`;
}

/** The size the registry gives a completed model: its base row's size when the catalogue has one. */
export function announcedParamSize(baseModel: string, fallback: string): string {
  return BASE_CATALOGUE.find((r) => r.id === baseModel)?.params ?? fallback;
}
