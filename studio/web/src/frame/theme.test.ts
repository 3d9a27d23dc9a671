import { beforeEach, describe, expect, it } from 'vitest';
import { applyTheme, currentTheme, isThemeToggleKey, readStoredTheme, resolveTheme, toggleTheme, THEME_KEY } from './theme';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = 'dark';
});

describe('theme', () => {
  it.each([
    [null, 'system'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    ['purple', 'system'],
  ])('stored %j reads as %j', (stored, choice) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readStoredTheme()).toBe(choice);
  });

  it('follows the system preference only for "system"', () => {
    expect([resolveTheme('system', true), resolveTheme('system', false), resolveTheme('light', true)]).toEqual(['dark', 'light', 'light']);
  });

  it('toggles the root class and stores the result', () => {
    applyTheme('dark');
    expect(toggleTheme()).toBe('light');
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem(THEME_KEY)).toBe('light');
    expect(currentTheme()).toBe('light');
  });

  it.each([
    ['plain d', { key: 'd' }, 'body', true],
    ['capital D', { key: 'D' }, 'body', true],
    ['with Ctrl', { key: 'd', ctrlKey: true }, 'body', false],
    ['with Meta', { key: 'd', metaKey: true }, 'body', false],
    ['on repeat', { key: 'd', repeat: true }, 'body', false],
    ['in an input', { key: 'd' }, 'input', false],
    ['in a text area', { key: 'd' }, 'textarea', false],
    ['in a select', { key: 'd' }, 'select', false],
    ['in an editable element', { key: 'd' }, 'editable', false],
    ['another key', { key: 'x' }, 'body', false],
  ])('%s toggles: %s', (_n, init, where, toggles) => {
    let target: HTMLElement = document.body;
    if (where === 'editable') {
      target = document.createElement('div');
      target.setAttribute('contenteditable', 'true');
    } else if (where !== 'body') {
      target = document.createElement(where);
    }
    if (target !== document.body) document.body.appendChild(target);
    const e = new KeyboardEvent('keydown', init);
    Object.defineProperty(e, 'target', { value: target });
    expect(isThemeToggleKey(e)).toBe(toggles);
    if (target !== document.body) target.remove();
  });
});
