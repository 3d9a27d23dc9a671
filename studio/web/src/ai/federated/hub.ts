// The federated hub screen's state: the stored role, the in-memory hub settings (the
// pairing key among them, never stored), the reachability ping and the simulated sync.
import { fetchWithTimeout } from '../../backend/fetchTimeout';

export type FederatedRole = 'standalone' | 'edge' | 'central';

export const ROLE_KEY = 'quorvel_federated_role_v1';
export const DEFAULT_HUB_ADDRESS = 'https://192.168.1.50:8443';
export const DEFAULT_PAIRING_KEY = 'kv-link-3a61c0e95b27fd';

export const ROLE_ACTIVATED: Record<FederatedRole, string> = {
  standalone: 'Standalone mode activated. No open network ports.',
  edge: 'Edge Client Mode activated. Ready to connect to Datacenter Hub.',
  central: 'Datacenter Mode activated. This machine acts as the aggregation hub.',
};

export const ROLE_BADGE: Record<FederatedRole, string> = {
  standalone: 'Offline / Air-Gapped',
  edge: 'Edge Client',
  central: 'Datacenter (Master Hub)',
};

export function loadRole(): FederatedRole {
  const raw = localStorage.getItem(ROLE_KEY);
  return raw === 'edge' || raw === 'central' || raw === 'standalone' ? raw : 'standalone';
}

export function saveRole(role: FederatedRole): void {
  try {
    localStorage.setItem(ROLE_KEY, role);
  } catch (e) {
    console.warn('[FederatedHub] role not stored:', (e as Error).message);
  }
}

/** The hub settings held in memory for the page's life. */
export interface HubSettings {
  hubAddress: string;
  pairingKey: string;
}

export function defaultHubSettings(): HubSettings {
  return { hubAddress: DEFAULT_HUB_ADDRESS, pairingKey: DEFAULT_PAIRING_KEY };
}

export function maskKey(key: string): string {
  return '•'.repeat(key.length);
}

export interface PingState {
  status: 'ok' | 'testing' | 'error';
  latencyMs?: number;
  message?: string;
}

export const INITIAL_PING: PingState = { status: 'ok', latencyMs: 14 };

/** Any answer counts: a no-cors answer is opaque, so even an error page means reachable. */
export async function pingHub(address: string, timeoutMs = 2000): Promise<PingState> {
  const started = performance.now();
  try {
    await fetchWithTimeout(address, { method: 'HEAD', mode: 'no-cors', cache: 'no-store' }, timeoutMs);
    const latencyMs = Math.max(1, Math.round(performance.now() - started));
    return { status: 'ok', latencyMs, message: `Datacenter connection verified! Measured latency: ${latencyMs}ms` };
  } catch (e) {
    if ((e as Error)?.name === 'AbortError' || (e as Error)?.name === 'TimeoutError') {
      return { status: 'error', message: `Timeout: Server ${address} did not respond.` };
    }
    return { status: 'error', message: `Could not connect to ${address} (Server offline or unreachable).` };
  }
}

export interface FedNode {
  id: string;
  name: string;
  type: 'edge' | 'central' | 'phone';
  endpoint: string;
  status: 'connected' | 'disconnected';
  lastSync: string;
  modelsSynced: number;
  totalModels: number;
  encryptionMethod: string;
  isLocal: boolean;
}

export interface SyncLog {
  id: string;
  timestamp: string;
  action: string;
  fromNode: string;
  toNode: string;
  modelName: string;
  sizeMb: number;
  status: 'success' | 'failed';
  durationSec: number;
}

export interface QueuedDelta {
  id: string;
  modelName: string;
  sizeMb: number;
  createdAt: string;
  status: 'queued' | 'syncing';
}

export function sampleNodes(): FedNode[] {
  return [
    { id: 'node_local', name: 'This Device (Studio Workstation)', type: 'edge', endpoint: 'http://127.0.0.1:3020', status: 'connected', lastSync: 'Just now', modelsSynced: 4, totalModels: 4, encryptionMethod: 'Local loopback', isLocal: true },
    { id: 'node_dc', name: 'Enterprise Datacenter', type: 'central', endpoint: DEFAULT_HUB_ADDRESS, status: 'connected', lastSync: '12 min ago', modelsSynced: 3, totalModels: 5, encryptionMethod: 'TLS provided by endpoint', isLocal: false },
    { id: 'node_field', name: 'Field Technician Mobile', type: 'phone', endpoint: 'https://10.0.8.23:8443', status: 'disconnected', lastSync: '2 days ago', modelsSynced: 2, totalModels: 2, encryptionMethod: 'TLS provided by endpoint', isLocal: false },
  ];
}

export function sampleLogs(): SyncLog[] {
  return [
    { id: 'log_1', timestamp: '09:12', action: 'PUSH_DELTA (LoRA)', fromNode: 'This Device', toNode: 'Enterprise Datacenter', modelName: 'QuorvLM-Clinical', sizeMb: 27, status: 'success', durationSec: 3.1 },
    { id: 'log_2', timestamp: '08:47', action: 'PULL_MASTER_CORE', fromNode: 'Enterprise Datacenter', toNode: 'This Device', modelName: 'QuorvLM-Legal-Core', sizeMb: 112, status: 'success', durationSec: 9.4 },
    { id: 'log_3', timestamp: 'Yesterday', action: 'PUSH_DELTA (LoRA)', fromNode: 'Field Technician Mobile', toNode: 'Enterprise Datacenter', modelName: 'QuorvLM-Finance', sizeMb: 18, status: 'failed', durationSec: 0 },
  ];
}

export function sampleQueue(): QueuedDelta[] {
  return [
    { id: 'q_1', modelName: 'QuorvLM-Clinical (Update Delta v1.3)', sizeMb: 27, createdAt: 'Today 10:05', status: 'queued' },
    { id: 'q_2', modelName: 'QuorvLM-Legal (Corporate Act Delta)', sizeMb: 31, createdAt: 'Today 10:21', status: 'queued' },
  ];
}

export const SYNC_DONE = 'FedAvg round simulation complete (Topology Preview Mode).';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Simulated sync: marks each queued delta in turn, then logs one FedAvg push. */
export async function simulateSync(
  queue: QueuedDelta[],
  onMarked: (id: string) => void,
  now: () => Date = () => new Date(),
): Promise<SyncLog> {
  for (const item of queue) {
    await sleep(1200);
    onMarked(item.id);
  }
  await sleep(800);
  const t = now();
  return {
    id: `log_${t.getTime()}`,
    timestamp: `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`,
    action: 'PUSH_DELTA (FedAvg)',
    fromNode: 'This Device',
    toNode: 'Enterprise Datacenter',
    modelName: queue[0]?.modelName ?? 'QuorvLM-Klinik',
    sizeMb: 27,
    status: 'success',
    durationSec: 2.8,
  };
}
