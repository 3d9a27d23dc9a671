import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import './dialog.css';

// The page's own question box. The browser's confirm() is titled by the engine that shows it
// (the window's reads "JavaScript - quorvel://app/index.html") and ignores the page's theme.

export const DIALOG_TITLE = 'Quorvel Studio';

export interface ConfirmOptions {
  /** The question, shown as the dialog's text. */
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  /** A question whose "yes" destroys something: focus starts on the safe answer. */
  destructive?: boolean;
}

interface Pending extends ConfirmOptions {
  resolve: (yes: boolean) => void;
}

/**
 * `confirm(options)` answers true or false once the user decides; `dialog` is the element to
 * render. A new question while one is open answers the open one "no".
 */
export function useConfirm(): { confirm: (options: ConfirmOptions) => Promise<boolean>; dialog: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const pendingRef = useRef<Pending | null>(null);

  const settle = useCallback((yes: boolean) => {
    const p = pendingRef.current;
    pendingRef.current = null;
    setPending(null);
    p?.resolve(yes);
  }, []);

  const confirm = useCallback(
    (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => {
        pendingRef.current?.resolve(false);
        const p = { ...options, resolve };
        pendingRef.current = p;
        setPending(p);
      }),
    [],
  );

  // A screen that goes away with its question open answers it "no", so no caller waits forever.
  useEffect(() => () => pendingRef.current?.resolve(false), []);

  return { confirm, dialog: pending ? <ConfirmDialog {...pending} onAnswer={settle} /> : null };
}

export function ConfirmDialog({
  message,
  confirmLabel = 'OK',
  cancelLabel = 'Cancel',
  destructive = false,
  onAnswer,
}: ConfirmOptions & { onAnswer: (yes: boolean) => void }) {
  const titleId = useId();
  const textId = useId();
  const yesRef = useRef<HTMLButtonElement>(null);
  const noRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (destructive ? noRef : yesRef).current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [destructive]);

  // Escape says no; Enter answers with the focused button (the safe one, unless moved). Tab
  // stays between the two buttons.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onAnswer(false);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      onAnswer(document.activeElement === yesRef.current || (!destructive && document.activeElement !== noRef.current));
    } else if (e.key === 'Tab') {
      e.preventDefault();
      (document.activeElement === yesRef.current ? noRef : yesRef).current?.focus();
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onAnswer(false)}>
      <div className="modal confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={textId} onKeyDown={onKeyDown}>
        <div className="modal-head">
          <h2 id={titleId}>{DIALOG_TITLE}</h2>
        </div>
        <p id={textId} className="confirm-text">
          {message}
        </p>
        <div className="confirm-actions">
          <button type="button" ref={noRef} onClick={() => onAnswer(false)}>
            {cancelLabel}
          </button>
          <button type="button" ref={yesRef} className={destructive ? 'danger' : 'active'} onClick={() => onAnswer(true)}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
