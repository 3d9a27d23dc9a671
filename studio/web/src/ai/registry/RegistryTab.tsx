import { useMemo, useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { trainingApiUrl } from '../../backend/training';
import { downloadText } from '../../frame/DatabaseStudio';
import {
  ROUTER_DISABLED_TITLE,
  STATUS_BADGES,
  TYPE_BADGES,
  artifactUrlPath,
  downloadAnnouncement,
  filterCards,
  generatedFiles,
  registryList,
  registryTotals,
  type ModelCard,
  type TypeFilter,
} from './registryLogic';
import { countOf, groupDigits } from '../../data/numbers';

// Snippets name only what runs here: the local OpenAI-compatible chat server on port 8080, the
// model runner's Modelfile, and the training service's bundle.
function snippets(card: ModelCard | undefined): { title: string; code: string }[] {
  const name = card?.name ?? 'QIV-Domain-Lite';
  return [
    {
      title: 'OpenAI-compatible client (local chat server)',
      code: `from openai import OpenAI\nclient = OpenAI(base_url="http://127.0.0.1:8080/v1", api_key="local")\nreply = client.chat.completions.create(\n    model=${JSON.stringify(name)},\n    messages=[{"role": "user", "content": "Hello"}],\n)\nprint(reply.choices[0].message.content)`,
    },
    {
      title: 'Web client',
      code: `const res = await fetch('http://127.0.0.1:8080/v1/chat/completions', {\n  method: 'POST',\n  headers: { 'Content-Type': 'application/json' },\n  body: JSON.stringify({ model: ${JSON.stringify(name)}, messages: [{ role: 'user', content: 'Hello' }] }),\n});\nconsole.log((await res.json()).choices[0].message.content);`,
    },
    {
      title: 'Trained bundle from the local training service',
      code: `curl -o model.qiv-model.zip "http://127.0.0.1:3020${artifactUrlPath(card?.id ?? '<model id>')}"\nunzip -l model.qiv-model.zip   # manifest.json, vocab.json, weights.bin`,
    },
  ];
}

export function RegistryTab({ extraModels }: AiTabProps) {
  const [own] = useState<ModelCard[]>([]);
  const [search, setSearch] = useState('');
  const [type, setType] = useState<TypeFilter>('all');
  const [notice, setNotice] = useState<string | null>(null);
  const all = useMemo(() => registryList(extraModels as unknown as ModelCard[], own), [extraModels, own]);
  const shown = filterCards(all, search, type);
  const totals = registryTotals(all);

  return (
    <div className="registry" data-testid="registry">
      <h2 className="tab-title">Model Distribution &amp; Registry</h2>
      {notice && (
        <div className="notice" role="status" data-testid="registry-notice">
          {notice}
        </div>
      )}
      <div className="totals" data-testid="registry-totals">
        <span>{countOf(totals.models, 'model')}</span> · <span>{groupDigits(totals.finetuned)} fine-tuned</span> · <span>{groupDigits(totals.moe)} MoE</span> ·{' '}
        <span>{totals.totalSizeMb.toFixed(1)} MB</span>
      </div>
      <div className="filters">
        <input placeholder="Search models" value={search} onChange={(e) => setSearch(e.target.value)} data-testid="registry-search" />
        <select value={type} onChange={(e) => setType(e.target.value as TypeFilter)}>
          <option value="all">All</option>
          <option value="base">Base</option>
          <option value="finetuned">Fine-tuned</option>
          <option value="moe">MoE</option>
        </select>
      </div>
      <ul className="cards">
        {shown.map((c) => (
          <li key={c.id} className="card" data-testid="registry-card" data-id={c.id}>
            <h3>
              {c.name} <small>v{c.version}</small>
            </h3>
            <span className="badge">{TYPE_BADGES[c.type] ?? c.type}</span>{' '}
            <span className="badge">{STATUS_BADGES[c.status] ?? c.status}</span>
            <p>
              {c.baseBrain} · {c.paramB} · {c.totalSizeMb} MB
            </p>
            {c.trainedOn?.length > 0 && <p>Knowledge sources: {c.trainedOn.join(', ')}</p>}
            <p>{c.description}</p>
            <div className="downloads">
              {c.artifactPath ? (
                <a href={trainingApiUrl(artifactUrlPath(c.id))} data-testid="bundle-download">
                  Download trained bundle (.qiv-model.zip)
                </a>
              ) : (
                generatedFiles(c, new Date().toISOString()).map((f) => (
                  <button
                    key={f.fileName}
                    type="button"
                    data-testid="file-download"
                    onClick={() => {
                      downloadText(f.fileName, f.content, f.mime);
                      setNotice(downloadAnnouncement(f.fileName));
                    }}
                  >
                    {f.label}
                  </button>
                ))
              )}
            </div>
          </li>
        ))}
      </ul>
      <section className="panel">
        <h3>MoE swarm router</h3>
        <button type="button" disabled title={ROUTER_DISABLED_TITLE}>
          Build MoE router
        </button>
      </section>
      <section className="panel">
        <h3>Deployment</h3>
        {snippets(shown[0]).map((s) => (
          <div key={s.title}>
            <h4>{s.title}</h4>
            <pre>
              <code>{s.code}</code>
            </pre>
          </div>
        ))}
      </section>
    </div>
  );
}
