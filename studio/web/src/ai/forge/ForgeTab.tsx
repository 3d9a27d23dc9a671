import { useCallback, useEffect, useRef, useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { trainingApiUrl } from '../../backend/training';
import { hasDesktopShell, invokeDesktop } from '../../backend/desktop';
import {
  BASE_CATALOGUE,
  CUSTOM_BASE,
  CUSTOM_BASE_LABEL,
  RUN_LABELS,
  announcedParamSize,
  barPercent,
  checkBeforeDataset,
  checkProfile,
  chosenBaseModel,
  clampSampleLimit,
  cudaWarning,
  epochText,
  initialForm,
  initialRun,
  interpreterText,
  isActive,
  isDownloaded,
  lossText,
  missingDependencies,
  ramClassGroup,
  ramFitness,
  shaText,
  sizeText,
  sourceLine,
  startRequest,
  teacherWarning,
  type Capabilities,
  type DatasetProfile,
  type ForgeForm,
  type LocalModel,
  type TrainingRun,
  DEFAULT_HUB_BASE,
  defaultBaseModel,
  percentText,
  startBlocker,
} from './forgeLogic';
import { failureText, getJson, importFailureText, parseExportReply, postDataset, postJson } from './forgeApi';
import { artifactUrlPath } from '../registry/registryLogic';

interface Dataset {
  name: string;
  content: string | Blob;
  source?: Record<string, unknown>;
}

interface ModelDownload {
  status: 'idle' | 'downloading' | 'ready' | 'error';
  modelId: string;
  localPath: string;
  bytes: number;
  error: string | null;
}

const GROUPS = ['8 GB class', '12-16 GB class', '24 GB class'];

export function ForgeTab({ onModelSaved }: AiTabProps) {
  const [form, setForm] = useState<ForgeForm>(initialForm);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  // The maximum shown under the file chooser is the one the upload keeps.
  const maxUploadMb = caps?.maxUploadMb ?? 25;
  const [ramGb, setRamGb] = useState<number | null>(null);
  const [cores, setCores] = useState<number | null>(null);
  const [localModels, setLocalModels] = useState<LocalModel[]>([]);
  const [download, setDownload] = useState<ModelDownload | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  // How many preflights have finished: what a later alert replaces is then known.
  const [preflights, setPreflights] = useState(0);
  const [dataset, setDataset] = useState<Dataset | null>(null);
  const [profile, setProfile] = useState<DatasetProfile | null>(null);
  const [validating, setValidating] = useState(false);
  const [teacherOk, setTeacherOk] = useState<string | null>(null);
  const [run, setRun] = useState<TrainingRun>(initialRun);
  const [showToken, setShowToken] = useState(false);
  const [prompt, setPrompt] = useState('');
  const [inference, setInference] = useState<{ device: string; answer: string } | null>(null);
  const announced = useRef('');
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const active = isActive(run.status);
  const desktop = hasDesktopShell();

  const baseModel = chosenBaseModel(form);
  const downloaded = isDownloaded(localModels, baseModel);
  const downloading = download?.status === 'downloading';

  const preflight = useCallback(async () => {
    const [c, s, l, d] = await Promise.allSettled([
      getJson<Capabilities>('/api/training/capabilities', 'Backend latihan tidak dapat dicapai'),
      // Only the machine's figures are read here: the runner is not asked about.
      getJson<{ totalRamGb?: number; cpuCores?: number }>('/api/system-specs?runner=0', ''),
      getJson<{ models?: LocalModel[] }>('/api/training/models/local', ''),
      getJson<ModelDownload>('/api/training/model/status', ''),
    ]);
    if (c.status === 'fulfilled') {
      setCaps(c.value);
      setAlert(null);
      // Where no hub model can be fetched, the one that trains offline is the sensible start.
      const hub = !!c.value.dependencies?.huggingface_hub;
      setForm((f) => (f.baseModel === DEFAULT_HUB_BASE && !hub ? { ...f, baseModel: defaultBaseModel(hub) } : f));
    } else {
      setCaps(null);
      setAlert(failureText(c.reason, 'Backend latihan tidak dapat dicapai'));
    }
    if (s.status === 'fulfilled') {
      setRamGb(typeof s.value.totalRamGb === 'number' ? s.value.totalRamGb : null);
      setCores(typeof s.value.cpuCores === 'number' ? s.value.cpuCores : null);
    }
    if (l.status === 'fulfilled' && Array.isArray(l.value.models)) setLocalModels(l.value.models);
    if (d.status === 'fulfilled') setDownload(d.value);
    setPreflights((n) => n + 1);
  }, []);

  useEffect(() => {
    void preflight();
    return () => {
      if (pollTimer.current) clearTimeout(pollTimer.current);
    };
  }, [preflight]);

  const set = <K extends keyof ForgeForm>(key: K, value: ForgeForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  // The alert a dataset's rejection put up, so that a dataset accepted later takes it down (and
  // leaves any other alert standing); only the latest validation speaks.
  const datasetAlert = useRef<string | null>(null);
  const validation = useRef(0);
  // A rejection also outdates any validation still under way, whose answer would take it down.
  const rejectDataset = useCallback((text: string) => {
    validation.current++;
    setValidating(false);
    datasetAlert.current = text;
    setAlert(text);
  }, []);

  const validate = useCallback(
    async (ds: Dataset, f: ForgeForm, onReject?: (text: string) => void): Promise<DatasetProfile | null> => {
      const mine = ++validation.current;
      setValidating(true);
      try {
        const p = await postDataset<DatasetProfile>(
          { fileName: ds.name, content: ds.content, source: ds.source ?? null, allowMissingOutput: f.teacherEnabled },
          maxUploadMb,
          'Dataset gagal disahkan',
          60000,
        );
        if (mine !== validation.current) return null;
        setProfile(p);
        const shown = datasetAlert.current;
        datasetAlert.current = null;
        if (shown !== null) setAlert((a) => (a === shown ? null : a));
        return p;
      } catch (e) {
        if (mine === validation.current) {
          const text = failureText(e, 'Dataset gagal disahkan');
          rejectDataset(text);
          onReject?.(text);
        }
        return null;
      } finally {
        if (mine === validation.current) setValidating(false);
      }
    },
    [rejectDataset, maxUploadMb],
  );

  const chooseFile = async (file: File | undefined) => {
    if (!file) return;
    const ds = { name: file.name, content: file };
    setDataset(ds);
    setProfile(null);
    await validate(ds, form);
  };

  // Each import click says how it ended beside its button, even when the page-wide alert
  // already holds the same text (a service that was down before and still is).
  const [importNote, setImportNote] = useState<{ seq: number; text: string } | null>(null);
  const importClicks = useRef(0);
  const importFromDatabase = async () => {
    const click = ++importClicks.current;
    setImportNote(null);
    // Only the latest click speaks.
    const say = (text: string) => {
      if (click === importClicks.current) setImportNote({ seq: click, text: importFailureText(text) });
    };
    const fail = (text: string) => {
      rejectDataset(text);
      say(text);
    };
    const path = form.databasePath.trim();
    const table = form.tableName.trim();
    if (path === '' || table === '') {
      fail('Masukkan laluan .quorv dan nama jadual');
      return;
    }
    try {
      const reply = parseExportReply(await invokeDesktop('forge_export_dataset', { databasePath: path, tableName: table }));
      if (!reply) {
        fail('Dataset gagal disahkan');
        return;
      }
      const ds = { name: reply.fileName, content: reply.content, source: reply.source };
      setDataset(ds);
      setProfile(null);
      await validate(ds, form, say);
    } catch (e) {
      fail(e instanceof Error ? e.message : String(e));
    }
  };

  const startDownload = async () => {
    if (baseModel === '') {
      setAlert('Masukkan Hugging Face model ID');
      return;
    }
    try {
      await postJson('/api/training/model/download', { modelId: baseModel, hfToken: form.hfToken }, 'Muat turun model tidak dapat dimulakan');
      setDownload({ status: 'downloading', modelId: baseModel, localPath: '', bytes: 0, error: null });
      const poll = async () => {
        try {
          const st = await getJson<ModelDownload>('/api/training/model/status', '');
          setDownload(st);
          if (st.status === 'downloading') setTimeout(poll, 1500);
          else if (st.status === 'ready') {
            const l = await getJson<{ models?: LocalModel[] }>('/api/training/models/local', '');
            if (Array.isArray(l.models)) setLocalModels(l.models);
          }
        } catch {
          setTimeout(poll, 1500);
        }
      };
      setTimeout(poll, 1500);
    } catch (e) {
      setAlert(failureText(e, 'Muat turun model gagal'));
    }
  };

  const testTeacher = async () => {
    if (form.teacherBaseUrl.trim() === '' || form.teacherModel.trim() === '') {
      setAlert('API base URL dan model ID diperlukan');
      return;
    }
    try {
      const r = await postJson<{ model: string; latencyMs: number }>(
        '/api/training/teacher/test',
        { baseUrl: form.teacherBaseUrl.trim(), model: form.teacherModel.trim(), apiKey: form.teacherApiKey },
        'Sambungan teacher API gagal',
      );
      setTeacherOk(`${r.model} dijawab dalam ${r.latencyMs} ms`);
    } catch (e) {
      setTeacherOk(null);
      setAlert(failureText(e, 'Sambungan teacher API gagal'));
    }
  };

  // The first poll 250 ms after the start, then every 1.2 s while the run is active.
  const pollRun = useCallback((delayMs: number) => {
    pollTimer.current = setTimeout(async () => {
      let next: TrainingRun | null = null;
      try {
        const st = await getJson<Partial<TrainingRun>>('/api/training/status', '');
        next = { ...initialRun(), ...st };
        setRun(next);
      } catch {
        // A failed poll changes nothing; the next one tries again.
      }
      if (!next || isActive(next.status)) pollRun(1200);
    }, delayMs);
  }, []);

  // Hand a finished model to the module once.
  useEffect(() => {
    const model = run.completedModel as Record<string, unknown> | null;
    if (run.status !== 'done' || !model) return;
    const path = typeof model.artifactPath === 'string' ? model.artifactPath : '';
    if (path === '' || path === announced.current) return;
    announced.current = path;
    const id = typeof model.id === 'string' ? model.id : path;
    const name = typeof model.name === 'string' ? model.name : id;
    const base = typeof model.baseBrain === 'string' ? model.baseBrain : '';
    const paramB = typeof model.paramB === 'string' ? model.paramB : '';
    onModelSaved({ ...model, id, name, paramB: announcedParamSize(base, paramB) });
  }, [run, onModelSaved]);

  const start = async () => {
    setAlert(null);
    const early = checkBeforeDataset({
      form,
      capabilities: caps,
      localModels,
      teacherTested: teacherOk !== null,
      hasDataset: dataset !== null || profile !== null,
    });
    if (early) {
      setAlert(early);
      return;
    }
    const p = profile ?? (dataset ? await validate(dataset, form) : null);
    if (!p) return;
    const late = checkProfile(form, p);
    if (late) {
      setAlert(late);
      return;
    }
    const localPath = localModels.find((m) => m.modelId === baseModel)?.localPath ?? '';
    try {
      await postJson('/api/training/start', startRequest(form, p, localPath), 'Latihan tidak dapat dimulakan');
    } catch (e) {
      setAlert(failureText(e, 'Latihan tidak dapat dimulakan'));
      return;
    }
    setRun({ ...initialRun(), status: 'preparing', currentStep: 'Menunggu proses latihan tempatan' });
    if (pollTimer.current) clearTimeout(pollTimer.current);
    pollRun(250);
  };

  const infer = async () => {
    const model = run.completedModel as Record<string, unknown> | null;
    if (prompt.trim() === '') {
      setAlert('Masukkan prompt ujian offline');
      return;
    }
    try {
      const r = await postJson<{ answer?: string; device?: string }>(
        '/api/training/infer',
        { modelId: model?.id ?? run.artifactPath, prompt, maxNewTokens: 256 },
        'Inferens offline gagal',
        60000,
      );
      setInference({ device: r.device ?? '', answer: r.answer ?? '' });
    } catch (e) {
      setAlert(failureText(e, 'Inferens offline gagal'));
    }
  };

  const missing = profile?.missingOutputs ?? 0;
  const warning = profile ? teacherWarning(form.teacherEnabled, missing, form.teacherMaxSamples) : null;
  const blocker = startBlocker({
    active,
    validating,
    hasDataset: dataset !== null || profile !== null,
    ready: !!caps?.ready,
    downloaded,
    teacherShort: form.teacherEnabled && missing > form.teacherMaxSamples,
    teacherUnconfirmed: form.teacherEnabled && (!form.consent || teacherOk === null),
  });
  const canStart = blocker === null;
  const cachedBytes = localModels.find((m) => m.modelId === baseModel && m.available)?.bytes;
  const row = BASE_CATALOGUE.find((r) => r.id === form.baseModel);
  const depsMissing = missingDependencies(caps);
  const cuda = cudaWarning(caps);

  return (
    <div className="forge" data-testid="forge">
      <h2 className="tab-title">QIV Model Forge</h2>
      {alert && (
        <div className="alert" role="alert" data-testid="forge-alert">
          {alert}
        </div>
      )}

      <section className="panel" data-testid="preflight" data-done={preflights}>
        <h3>{caps?.ready ? 'Enjin sedia' : 'Preflight diperlukan'}</h3>
        <ul>
          <li>Enjin: {caps?.engine ?? '-'}</li>
          <li>Python: {interpreterText(caps)}</li>
          <li>
            RAM: {ramGb ?? '-'} GB · Teras: {cores ?? '-'}
          </li>
          <li data-testid="base-cache">{downloaded ? 'Offline ready' : 'Belum dimuat turun'}</li>
          {Object.entries(caps?.dependencies ?? {}).map(([name, ok]) => (
            <li key={name}>
              {name}: {ok ? 'Dipasang' : 'Tiada'}
            </li>
          ))}
        </ul>
        {depsMissing && <p>{depsMissing}</p>}
        {cuda && <p>{cuda}</p>}
        <button type="button" onClick={() => void preflight()}>
          Semak semula enjin
        </button>
      </section>

      <fieldset disabled={active} className="panel">
        <label className="form-row">
          Nama model
          <input value={form.modelName} onChange={(e) => set('modelName', e.target.value)} data-testid="model-name" />
        </label>
        <label className="form-row">
          Model asas
          <select value={form.baseModel} onChange={(e) => set('baseModel', e.target.value)} data-testid="base-model">
            {GROUPS.map((g) => (
              <optgroup key={g} label={g}>
                {BASE_CATALOGUE.filter((r) => ramClassGroup(r.ramGb) === g).map((r) => (
                  <option key={r.id} value={r.id}>
                    {r.label} ({r.params}, {r.access})
                  </option>
                ))}
              </optgroup>
            ))}
            <option value={CUSTOM_BASE}>{CUSTOM_BASE_LABEL}</option>
          </select>
        </label>
        {row && <p className="note">{row.note}</p>}
        {form.baseModel === CUSTOM_BASE && (
          <input
            placeholder="org/model"
            value={form.customModelId}
            onChange={(e) => set('customModelId', e.target.value)}
            data-testid="custom-model"
          />
        )}
        <p data-testid="ram-fitness">{ramFitness(form.baseModel, ramGb)}</p>
        <label className="form-row">
          Token hub
          <input
            type={showToken ? 'text' : 'password'}
            value={form.hfToken}
            onChange={(e) => set('hfToken', e.target.value)}
            autoComplete="off"
          />
          <button type="button" onClick={() => setShowToken((v) => !v)}>
            {showToken ? 'Sembunyi' : 'Tunjuk'}
          </button>
        </label>
        <button
          type="button"
          disabled={downloading || active || !caps?.dependencies?.huggingface_hub}
          onClick={() => void startDownload()}
        >
          Muat turun model asas
        </button>
        {cachedBytes !== undefined && <span data-testid="base-cached">{sizeText(cachedBytes)} dalam cache</span>}
        <label className="form-row">
          Arahan sistem
          <textarea
            value={form.systemInstruction}
            onChange={(e) => {
              set('systemInstruction', e.target.value);
              setProfile(null);
            }}
          />
        </label>
        <div className="grid">
          <label>
            Epoch
            <input type="number" min={1} max={20} value={form.epochs} onChange={(e) => set('epochs', Number(e.target.value))} />
          </label>
          <label>
            Saiz batch
            <input type="number" min={1} max={32} value={form.batchSize} onChange={(e) => set('batchSize', Number(e.target.value))} />
          </label>
          <label>
            Kadar pembelajaran
            <input
              type="number"
              min={0.0000001}
              max={0.01}
              step={0.0001}
              value={form.learningRate}
              onChange={(e) => set('learningRate', e.target.value)}
              data-testid="learning-rate"
            />
          </label>
          <label>
            Token maksimum
            <input
              type="number"
              min={128}
              max={4096}
              step={128}
              value={form.maxTokens}
              onChange={(e) => set('maxTokens', Number(e.target.value))}
            />
          </label>
        </div>
      </fieldset>

      <fieldset disabled={active} className="panel">
        <h3>Dataset</h3>
        <input
          type="file"
          accept=".jsonl,.ndjson,.json,.csv"
          data-testid="dataset-file"
          onChange={(e) => void chooseFile(e.target.files?.[0])}
        />
        <p className="note">
          Maksimum {maxUploadMb} MB. Data hanya keluar jika teacher API diaktifkan.
        </p>
        {desktop && (
          <div data-testid="db-import">
            <input placeholder="/laluan/ke/fail.quorv" value={form.databasePath} onChange={(e) => set('databasePath', e.target.value)} />
            <input value={form.tableName} onChange={(e) => set('tableName', e.target.value)} />
            <button type="button" onClick={() => void importFromDatabase()}>
              Import daripada QuorvelDB
            </button>
            {importNote && (
              <p className="alert" role="alert" key={importNote.seq} data-testid="db-import-failure" data-seq={importNote.seq}>
                {importNote.text}
              </p>
            )}
          </div>
        )}
        {profile && (
          <div data-testid="profile">
            {sourceLine(profile) && <p>{sourceLine(profile)}</p>}
            <p>
              <strong>{profile.rows}</strong> contoh sah · <strong>{profile.missingOutputs}</strong> output perlu teacher ·{' '}
              <strong>{sizeText(profile.bytes)}</strong> selepas normalisasi · SHA-256 {shaText(profile.sha256)}
            </p>
            <h4>Pratonton disahkan</h4>
            <ul>
              {profile.preview.map((p, i) => (
                <li key={i}>
                  <b>{p.instruction}</b> → {p.output.trim() === '' ? 'Akan dijana oleh teacher' : p.output}
                </li>
              ))}
            </ul>
          </div>
        )}
      </fieldset>

      <fieldset disabled={active} className="panel">
        <label>
          <input
            type="checkbox"
            checked={form.teacherEnabled}
            onChange={(e) => {
              set('teacherEnabled', e.target.checked);
              setProfile(null);
            }}
          />{' '}
          Teacher API
        </label>
        {form.teacherEnabled && (
          <div>
            <input
              placeholder="API base URL"
              value={form.teacherBaseUrl}
              onChange={(e) => {
                set('teacherBaseUrl', e.target.value);
                setTeacherOk(null);
              }}
            />
            <input
              placeholder="Model ID"
              value={form.teacherModel}
              onChange={(e) => {
                set('teacherModel', e.target.value);
                setTeacherOk(null);
              }}
            />
            <input
              type="password"
              placeholder="API key"
              autoComplete="off"
              value={form.teacherApiKey}
              onChange={(e) => {
                set('teacherApiKey', e.target.value);
                setTeacherOk(null);
              }}
            />
            <input
              type="number"
              min={1}
              max={200}
              value={form.teacherMaxSamples}
              onChange={(e) => set('teacherMaxSamples', clampSampleLimit(e.target.value))}
            />
            <label>
              <input type="checkbox" checked={form.reviewExisting} onChange={(e) => set('reviewExisting', e.target.checked)} /> Semak
              output sedia ada
            </label>
            <label>
              <input type="checkbox" checked={form.consent} onChange={(e) => set('consent', e.target.checked)} /> Saya bersetuju data
              dihantar ke teacher API
            </label>
            <button type="button" onClick={() => void testTeacher()}>
              Uji sambungan
            </button>
            {teacherOk && <span>{teacherOk}</span>}
            {warning && <p className="warning">{warning}</p>}
          </div>
        )}
      </fieldset>

      <button type="button" className="primary" disabled={!canStart} title={blocker ?? undefined} onClick={() => void start()} data-testid="start">
        Mulakan latihan sebenar
      </button>
      {blocker && !active && (
        <p className="note" data-testid="start-blocker">
          {blocker}
        </p>
      )}

      <section className="panel" data-testid="run">
        <h3 data-testid="run-status">{RUN_LABELS[run.status] ?? run.status}</h3>
        <div className="bar">
          <div style={{ width: `${barPercent(run.percent)}%` }} />
        </div>
        <span data-testid="run-percent">{percentText(run.percent)}</span>
        <p>{run.currentStep}</p>
        <dl>
          <dt>Train loss</dt>
          <dd data-testid="train-loss">{lossText(run.loss)}</dd>
          <dt>Held-out loss</dt>
          <dd data-testid="eval-loss">{lossText(run.evalLoss)}</dd>
          <dt>Epoch</dt>
          <dd>{epochText(run)}</dd>
          <dt>Accuracy</dt>
          <dd>Belum diuji</dd>
        </dl>
        {run.status === 'error' && run.error && <p className="alert">{run.error}</p>}
        <pre className="logs" data-testid="run-logs">
          {run.logs.length === 0
            ? 'Log akan muncul daripada subprocess trainer sebenar.'
            : run.logs.map((l) => `${l.t} ${l.msg}`).join('\n')}
        </pre>
        {run.status === 'done' && run.completedModel && (
          <div>
            <input placeholder="Prompt ujian" value={prompt} onChange={(e) => setPrompt(e.target.value)} data-testid="infer-prompt" />
            <button type="button" onClick={() => void infer()} data-testid="infer">
              Uji offline
            </button>
            {inference && (
              <div data-testid="infer-result">
                <p>Peranti: {inference.device}</p>
                <p>{inference.answer.trim() === '' ? 'Model tidak menghasilkan teks.' : inference.answer}</p>
              </div>
            )}
            <a
              href={trainingApiUrl(artifactUrlPath(String((run.completedModel as Record<string, unknown>).id ?? run.artifactPath)))}
              data-testid="bundle"
            >
              {' '}
              Muat turun .qiv-model.zip
            </a>
          </div>
        )}
      </section>
    </div>
  );
}
