// Theme: the stored choice ("dark", "light" or "system") and its application to the root element.

export type ThemeChoice = 'dark' | 'light' | 'system';
export type AppliedTheme = 'dark' | 'light';

export const THEME_KEY = 'theme';

export function readStoredTheme(storage: Storage | undefined = globalThis.localStorage): ThemeChoice {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(THEME_KEY) ?? null;
  } catch {
    return 'system';
  }
  return raw === 'dark' || raw === 'light' || raw === 'system' ? raw : 'system';
}

function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function resolveTheme(choice: ThemeChoice, prefersDark = systemPrefersDark()): AppliedTheme {
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

export function currentTheme(): AppliedTheme {
  return document.documentElement.classList.contains('light') ? 'light' : 'dark';
}

/** Switches the root class with every CSS transition held off for two animation frames. */
export function applyTheme(theme: AppliedTheme): void {
  const root = document.documentElement;
  const hold = document.createElement('style');
  hold.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(hold);
  root.classList.remove(theme === 'dark' ? 'light' : 'dark');
  root.classList.add(theme);
  const release = () => hold.remove();
  if (typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => requestAnimationFrame(release));
  } else {
    setTimeout(release, 32);
  }
  for (const l of listeners) l(theme);
}

const listeners = new Set<(t: AppliedTheme) => void>();
export function onThemeChange(fn: (t: AppliedTheme) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function toggleTheme(storage: Storage | undefined = globalThis.localStorage): AppliedTheme {
  const next: AppliedTheme = currentTheme() === 'dark' ? 'light' : 'dark';
  try {
    storage?.setItem(THEME_KEY, next);
  } catch (e) {
    console.warn('[Theme] could not store the theme', e);
  }
  applyTheme(next);
  return next;
}

/** Whether a key event is the plain "D" that toggles the theme. */
export function isThemeToggleKey(e: KeyboardEvent): boolean {
  if (e.repeat || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return false;
  if (e.key !== 'd' && e.key !== 'D') return false;
  const t = e.target as HTMLElement | null;
  if (t && typeof t.tagName === 'string') {
    const tag = t.tagName.toUpperCase();
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return false;
    if (t.isContentEditable || t.closest?.('[contenteditable=""],[contenteditable="true"]')) return false;
  }
  return true;
}

let started = false;
/** Applies the stored theme and follows the system preference, the D key and other tabs. */
export function initTheme(): void {
  applyTheme(resolveTheme(readStoredTheme()));
  if (started) return;
  started = true;
  if (typeof matchMedia === 'function') {
    matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', () => {
      if (readStoredTheme() === 'system') applyTheme(resolveTheme('system'));
    });
  }
  window.addEventListener('keydown', (e) => {
    if (isThemeToggleKey(e)) toggleTheme();
  });
  window.addEventListener('storage', (e) => {
    if (e.key === THEME_KEY || e.key === null) applyTheme(resolveTheme(readStoredTheme()));
  });
}
