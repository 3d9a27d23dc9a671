import { useState } from 'react';

/**
 * Asks for the passphrase of an encrypted file the window could not open. The passphrase lives
 * in this form's state only until it is sent, and the field is emptied at once.
 */
export function UnlockDatabaseForm({
  path,
  message,
  onSubmit,
  onCancel,
}: {
  path: string;
  message: string;
  onSubmit: (passphrase: string) => void;
  onCancel: () => void;
}) {
  const [pass, setPass] = useState('');
  return (
    <form
      className="form-row"
      data-testid="unlock-form"
      onSubmit={(e) => {
        e.preventDefault();
        const given = pass;
        setPass('');
        if (given) onSubmit(given);
      }}
    >
      <span className="status-failed" role="alert" data-testid="unlock-message">
        {message}
      </span>
      <label>
        Passphrase for {path}:{' '}
        <input type="password" aria-label="Database passphrase" value={pass} autoComplete="off" autoFocus onChange={(e) => setPass(e.target.value)} />
      </label>
      <button type="submit">Open</button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}
