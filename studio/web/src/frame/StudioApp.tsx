import { useCallback, useState } from 'react';
import { StudioTopBar } from './StudioTopBar';
import { AiGuru, type AiTabId } from './AiGuru';
import { DatabaseStudio } from './DatabaseStudio';

export type StudioModule = 'db' | 'ai';

/** The page root: the top bar and one of the two modules. Leaving a module drops its state, but
 * for the workbench's editor text and result, which live in their own store. */
export function StudioApp() {
  const [module, setModule] = useState<StudioModule>('db');
  const [aiTab, setAiTab] = useState<AiTabId>('wizard');

  const openAi = useCallback((tab: AiTabId = 'wizard') => {
    setAiTab(tab);
    setModule('ai');
  }, []);
  const openDb = useCallback(() => setModule('db'), []);

  return (
    <div className="studio-app">
      <StudioTopBar module={module} onSwitch={(m) => (m === 'ai' ? openAi() : openDb())} />
      <main className="studio-main">
        {module === 'db' ? <DatabaseStudio onOpenAi={openAi} /> : <AiGuru initialTab={aiTab} onBackToDb={openDb} />}
      </main>
    </div>
  );
}
