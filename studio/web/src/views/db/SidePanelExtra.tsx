import { ConverterDialog } from './ConverterDialog';
import { openConverter } from './converterState';
import type { ViewsEnv } from './env';

/** The side panel's converter button; also hosts the converter dialog, which any tab can open. */
export function SidePanelExtra({ env }: { env: ViewsEnv }) {
  return (
    <>
      <button type="button" className="views-side-convert" onClick={() => openConverter('vectors', env.selectedTable?.kind === 'table' ? env.selectedTable.name : null)}>
        Convert to Vector / Graph
      </button>
      <ConverterDialog env={env} />
    </>
  );
}
