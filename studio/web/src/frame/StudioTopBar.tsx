import { useEffect, useState } from 'react';
import { Cpu, Database, Moon, Sparkles, Sun, X } from 'lucide-react';
import type { StudioModule } from './StudioApp';
import { currentTheme, onThemeChange, toggleTheme, type AppliedTheme } from './theme';
import { isLoopbackHost, localityLabel } from './locality';
import { detectBackendMode, sqlRoute } from '../backend/mode';
import { hasDesktopShell } from '../backend/desktop';
import { desktopDatabase, DESKTOP_MEMORY_DB } from '../backend/desktopDb';
import { useStore } from '../views/db/store';
import { activeDatabase } from './activeDatabase';

export const DOWNLOAD_NATIVE_URL = './native/';

export function StudioTopBar({ module, onSwitch }: { module: StudioModule; onSwitch: (m: StudioModule) => void }) {
  const [theme, setTheme] = useState<AppliedTheme>(() => currentTheme());
  const [specsOpen, setSpecsOpen] = useState(false);
  useEffect(() => onThemeChange(setTheme), []);
  const local = isLoopbackHost();
  // The desktop window runs SQL on its own native engine: it names the database that engine has
  // open and offers no way out to pages that cannot run there.
  const desktop = hasDesktopShell();
  const desktopOpened = useStore(desktopDatabase);
  const desktopDb = desktopOpened || DESKTOP_MEMORY_DB;
  const pageDb = useStore(activeDatabase);
  // The label follows the page's real SQL route. A loopback page asks at once (its side panel
  // does too: one shared decision); any other page is in memory until its first statement.
  const route = useStore(sqlRoute);
  useEffect(() => {
    if (!desktop && local) void detectBackendMode();
  }, [desktop, local]);
  const locality = localityLabel(desktop ? 'desktop' : (route ?? 'pending'), local);

  return (
    <header className="top-bar">
      <div className="brand">
        <span className="brand-name">QUORVEL STUDIO</span>
        <span className="brand-version">v1.0.2</span>
      </div>
      <div className="active-db">
        <Database size={14} aria-hidden />
        <span data-testid="active-db" data-open={desktop && desktopOpened !== '' ? 'true' : 'false'} title={desktop ? desktopDb : pageDb}>
          {desktop ? desktopDb : pageDb}
        </span>
        <span className="pill">{desktop && desktopDb === DESKTOP_MEMORY_DB ? 'In-Memory' : 'Single-File'}</span>
      </div>
      <nav className="module-switch" aria-label="Module">
        <button
          type="button"
          className={module === 'db' ? 'active' : ''}
          aria-pressed={module === 'db'}
          onClick={() => onSwitch('db')}
        >
          <Database size={14} aria-hidden />
          <span className="long">Database Studio</span>
          <span className="short">DB</span>
        </button>
        <button
          type="button"
          className={module === 'ai' ? 'active' : ''}
          aria-pressed={module === 'ai'}
          onClick={() => onSwitch('ai')}
        >
          <Sparkles size={14} aria-hidden />
          <span className="long">AI Guru &amp; RAG</span>
          <span className="short">AI/RAG</span>
          <span className="badge">SLM + RAG</span>
        </button>
      </nav>
      <div className="locality" data-testid="locality" data-sql-route={desktop ? 'desktop' : (route ?? 'pending')}>
        <span title={locality.detail}>{locality.text}</span>
        {locality.downloadLink && (
          <a href={DOWNLOAD_NATIVE_URL} target="_blank" rel="noreferrer">
            Download Native →
          </a>
        )}
      </div>
      <button type="button" className="ghost" onClick={() => setSpecsOpen(true)}>
        <Cpu size={14} aria-hidden /> Engine Specs
      </button>
      <button
        type="button"
        className="ghost icon"
        aria-label={theme === 'dark' ? 'Switch to light theme' : 'Switch to dark theme'}
        title="Toggle theme (D)"
        onClick={() => setTheme(toggleTheme())}
      >
        {theme === 'dark' ? <Sun size={16} aria-hidden /> : <Moon size={16} aria-hidden />}
      </button>
      {specsOpen && <EngineSpecsDialog onClose={() => setSpecsOpen(false)} />}
    </header>
  );
}

function EngineSpecsDialog({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-backdrop" role="presentation" onClick={onClose}>
      <div className="modal" role="dialog" aria-modal="true" aria-label="Engine Specs" onClick={(e) => e.stopPropagation()}>
        <div className="modal-head">
          <h2>Engine Specs</h2>
          <button type="button" className="ghost icon" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <dl className="specs">
          <dt>File container</dt>
          <dd>One single-file database (.quorv) holding tables, graph, vectors and agent memory.</dd>
          <dt>Page size</dt>
          <dd>4,096-byte pages addressed by page number.</dd>
          <dt>Durability</dt>
          <dd>Write-ahead log: commits append frames to the log and checkpoint back into the file.</dd>
          <dt>Compression</dt>
          <dd>LZ4 page compression for cold pages.</dd>
          <dt>Models</dt>
          <dd>Relational SQL, property graph with openCypher, HNSW vector indexes and agent memory.</dd>
        </dl>
      </div>
    </div>
  );
}
