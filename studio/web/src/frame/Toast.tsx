import { useCallback, useEffect, useRef, useState } from 'react';

export const TOAST_MS = 3500;

export interface ToastState {
  id: number;
  text: string;
}

/** The longest a toast stays, however long its text. */
export const TOAST_MAX_MS = 30_000;

/**
 * How long a toast of `text` stays: `ms`, or longer for a text that takes longer to read (a
 * notice of several lines with paths in it), at about 50 ms a character.
 */
export function toastMs(text: string, ms: number = TOAST_MS): number {
  return Math.max(ms, Math.min(TOAST_MAX_MS, text.length * 50));
}

/** One toast at a time; a new one replaces the old and restarts the timer (3.5 s unless given, longer for a long text). */
export function useToast(ms: number = TOAST_MS) {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seq = useRef(0);
  const show = useCallback((text: string) => {
    if (timer.current) clearTimeout(timer.current);
    seq.current += 1;
    setToast({ id: seq.current, text });
    timer.current = setTimeout(() => setToast(null), toastMs(text, ms));
  }, [ms]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return { toast, show };
}

export function Toast({ toast }: { toast: ToastState | null }) {
  if (!toast) return null;
  return (
    <div className="toast" role="status" key={toast.id}>
      {toast.text}
    </div>
  );
}
