// The model another AI screen (the settings, the forge) asks the chat to start with.
let requested: string | null = null;

export function requestChatModel(id: string): void {
  requested = id;
}

/** The requested model, once. */
export function takeRequestedChatModel(): string | null {
  const id = requested;
  requested = null;
  return id;
}
