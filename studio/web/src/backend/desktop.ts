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

// Asked before every command: a refusal text stops it (the running import's, for commands that
// would replace or read its database from outside its road).
let commandGuard: ((command: string) => string | null) | null = null;

export function guardDesktopCommands(guard: (command: string) => string | null): void {
  commandGuard = guard;
}

export async function invokeDesktop<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const invoke = shellInvoke();
  if (!invoke) throw new Error(NO_DESKTOP_MESSAGE);
  const refused = commandGuard?.(command) ?? null;
  if (refused !== null) throw new Error(refused);
  return (await invoke(command, args)) as T;
}
