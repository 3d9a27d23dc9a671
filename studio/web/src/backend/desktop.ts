// The desktop shell injects its IPC object (window.__QUORVEL_IPC__) with an invoke function;
// an ordinary browser has none.

export const NO_DESKTOP_MESSAGE = 'Import QuorvelDB memerlukan aplikasi desktop';

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function shellInvoke(): InvokeFn | null {
  const ipc = (globalThis as unknown as { __QUORVEL_IPC__?: { invoke?: unknown } }).__QUORVEL_IPC__;
  const invoke = ipc?.invoke;
  return typeof invoke === 'function' ? (invoke.bind(ipc) as InvokeFn) : null;
}

export function hasDesktopShell(): boolean {
  return shellInvoke() !== null;
}

export async function invokeDesktop<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const invoke = shellInvoke();
  if (!invoke) throw new Error(NO_DESKTOP_MESSAGE);
  return (await invoke(command, args)) as T;
}
