import { useState } from 'react';
import type { AiTabProps } from '../../frame/AiGuru';
import { Toast, useToast } from '../../frame/Toast';
import {
  defaultHubSettings,
  FederatedRole,
  HubSettings,
  INITIAL_PING,
  loadRole,
  maskKey,
  pingHub,
  PingState,
  ROLE_ACTIVATED,
  ROLE_BADGE,
  sampleLogs,
  sampleNodes,
  sampleQueue,
  saveRole,
  simulateSync,
  SYNC_DONE,
} from './hub';
import { countOf, groupDigits } from '../../data/numbers';

// The hub settings live here, outside the screen, for the page's life: leaving the tab
// keeps an edited key, a reload gives the default back.
let hubSettings: HubSettings = defaultHubSettings();

type SubTab = 'config' | 'queue' | 'nodes' | 'logs' | 'privacy';

const POLICIES = [
  { id: 'autoSend', label: 'Auto-Send Weights Upon Training Completion', on: true, locked: false },
  { id: 'lanOnly', label: 'Restrict to Local LAN Only', on: true, locked: false },
  { id: 'publicNet', label: 'Allow Public Internet (Optional)', on: false, locked: false },
  { id: 'dp', label: 'Differential Privacy Noise (DP-SGD)', on: true, locked: false },
  { id: 'rawLock', label: 'Strict Raw Data Lock (Mandatory)', on: true, locked: true },
];

export function FederatedHub(_props: AiTabProps) {
  const [role, setRole] = useState<FederatedRole>(loadRole);
  const [hub, setHub] = useState<HubSettings>(hubSettings);
  const [showKey, setShowKey] = useState(false);
  const [ping, setPing] = useState<PingState>(INITIAL_PING);
  const [sub, setSub] = useState<SubTab>('config');
  const [policies, setPolicies] = useState(() => Object.fromEntries(POLICIES.map((p) => [p.id, p.on])) as Record<string, boolean>);
  const [nodes] = useState(sampleNodes);
  const [logs, setLogs] = useState(sampleLogs);
  const [queue, setQueue] = useState(sampleQueue);
  const [syncing, setSyncing] = useState(false);
  const [pairing, setPairing] = useState(false);
  const { toast, show } = useToast(3500);

  const editHub = (change: Partial<HubSettings>) => {
    hubSettings = { ...hubSettings, ...change };
    setHub(hubSettings);
  };

  const chooseRole = (r: FederatedRole) => {
    setRole(r);
    saveRole(r);
    show(ROLE_ACTIVATED[r]);
  };

  const testPing = async () => {
    setPing({ status: 'testing' });
    const r = await pingHub(hub.hubAddress);
    setPing(r);
    if (r.message) show(r.message);
  };

  const syncNow = async () => {
    if (syncing || queue.length === 0) return;
    setSyncing(true);
    const log = await simulateSync(queue, (id) => setQueue((cur) => cur.map((q) => (q.id === id ? { ...q, status: 'syncing' } : q))));
    setLogs((cur) => [log, ...cur]);
    setQueue([]);
    setSyncing(false);
    show(SYNC_DONE);
  };

  const canSync = queue.length > 0 && role !== 'standalone';

  return (
    <div className="ai-screen federated-hub">
      <header className="row wrap">
        <h2>Federated AI Hub</h2>
        <span className="badge">Topology Preview</span>
        <span className="badge" data-testid="role-badge">{ROLE_BADGE[role]}</span>
        {canSync && (
          <button type="button" className="primary" disabled={syncing} onClick={() => void syncNow()}>
            Sync Now ({queue.length})
          </button>
        )}
        <button type="button" onClick={() => setPairing(true)}>Pairing QR Code</button>
      </header>
      <p className="muted">
        This screen previews a federation topology. Transport security and client authentication depend on the endpoint you choose; no mutual-TLS certificates are configured here, and nothing but a reachability ping leaves this device.
      </p>

      <nav className="row wrap" role="tablist">
        {([
          ['config', 'Role & Datacenter Config'],
          ['queue', `Local Queue (${queue.length})`],
          ['nodes', `Network Nodes (${nodes.length})`],
          ['logs', 'Sync Logs'],
          ['privacy', 'Privacy & Security'],
        ] as Array<[SubTab, string]>).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={sub === id} onClick={() => setSub(id)}>{label}</button>
        ))}
      </nav>

      {sub === 'config' && (
        <section aria-label="Role">
          <div className="row wrap">
            {(['standalone', 'edge', 'central'] as FederatedRole[]).map((r) => (
              <label key={r}>
                <input type="radio" name="fed-role" value={r} checked={role === r} onChange={() => chooseRole(r)} /> {ROLE_BADGE[r]}
              </label>
            ))}
          </div>
          {role !== 'standalone' && (
            <div className="form" data-testid="hub-section">
              <label>
                Hub address
                <input data-testid="hub-address" value={hub.hubAddress} onChange={(e) => editHub({ hubAddress: e.target.value })} />
              </label>
              <label>
                Pairing pre-shared key
                <input data-testid="pairing-key" type={showKey ? 'text' : 'password'} autoComplete="off" value={hub.pairingKey} onChange={(e) => editHub({ pairingKey: e.target.value })} />
              </label>
              <button type="button" onClick={() => setShowKey((v) => !v)}>{showKey ? 'Hide' : 'Show'}</button>
              <button type="button" disabled={ping.status === 'testing'} onClick={() => void testPing()}>Test Ping</button>
              <button type="button" onClick={() => setPairing(true)}>Scan QR</button>
              <output data-testid="ping-state">
                {ping.status === 'testing' ? 'Testing…' : ping.status === 'ok' ? `Reachable · ${ping.latencyMs} ms` : ping.message}
              </output>
            </div>
          )}
        </section>
      )}

      {sub === 'queue' && (
        <section aria-label="Local queue">
          <ul>
            {queue.map((q) => (
              <li key={q.id}>{q.modelName} · {q.sizeMb} MB · {q.createdAt} · {q.status}</li>
            ))}
          </ul>
          <button type="button" disabled={!canSync || syncing} onClick={() => void syncNow()}>Push All to Datacenter</button>
        </section>
      )}

      {sub === 'nodes' && (
        <section aria-label="Network nodes">
          <ul>
            {nodes.map((n) => (
              <li key={n.id}>
                <strong>{n.name}</strong> ({n.type}) · {n.endpoint} · {n.status} · {groupDigits(n.modelsSynced)}/{countOf(n.totalModels, 'model')} · {n.encryptionMethod} · last sync {n.lastSync}
              </li>
            ))}
          </ul>
        </section>
      )}

      {sub === 'logs' && (
        <section aria-label="Sync logs">
          <ul data-testid="sync-logs">
            {logs.map((l) => (
              <li key={l.id}>{l.timestamp} · {l.action} · {l.fromNode} → {l.toNode} · {l.modelName} · {l.sizeMb} MB · {l.status} · {l.durationSec}s</li>
            ))}
          </ul>
        </section>
      )}

      {sub === 'privacy' && (
        <section aria-label="Privacy policies">
          {POLICIES.map((p) => (
            <label key={p.id} className="row">
              <input
                type="checkbox"
                data-policy={p.id}
                checked={policies[p.id]}
                disabled={p.locked}
                onChange={() => { if (!p.locked) setPolicies((cur) => ({ ...cur, [p.id]: !cur[p.id] })); }}
              />
              {p.label}
            </label>
          ))}
        </section>
      )}

      {pairing && (
        <div role="dialog" aria-label="Pairing QR Code" className="dialog">
          <h3>Pairing QR Code</h3>
          <PairingPicture seed={`${hub.hubAddress}|${hub.pairingKey.length}`} />
          <p>Endpoint: {hub.hubAddress}</p>
          <p data-testid="pairing-psk">PSK: {showKey ? hub.pairingKey : maskKey(hub.pairingKey)}</p>
          <button type="button" onClick={() => setShowKey((v) => !v)}>{showKey ? 'Hide key' : 'Show key'}</button>
          <button type="button" onClick={() => setPairing(false)}>Close</button>
        </div>
      )}
      <Toast toast={toast} />
    </div>
  );
}

/** A decorative code picture; it encodes nothing secret (only the address and key length). */
function PairingPicture({ seed }: { seed: string }) {
  let h = 2166136261;
  for (let i = 0; i < seed.length; i++) h = Math.imul(h ^ seed.charCodeAt(i), 16777619) >>> 0;
  const cells: boolean[] = [];
  for (let i = 0; i < 121; i++) {
    h = Math.imul(h ^ (h >>> 15), 2246822507) >>> 0;
    cells.push((h & 1) === 1);
  }
  return (
    <svg viewBox="0 0 11 11" width={132} height={132} role="img" aria-label="Pairing code">
      <rect width={11} height={11} fill="#fff" />
      {cells.map((on, i) => (on ? <rect key={i} x={i % 11} y={Math.floor(i / 11)} width={1} height={1} fill="#0f172a" /> : null))}
    </svg>
  );
}
