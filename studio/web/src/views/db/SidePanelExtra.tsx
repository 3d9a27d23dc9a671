import { ConverterDialog } from './ConverterDialog';
import { converterKeyOf, openConverter } from './converterState';
import type { ViewsEnv } from './env';

/** The side panel's converter button; also hosts the converter dialog, which any tab can open. */
export function SidePanelExtra({ env }: { env: ViewsEnv }) {
  return (
    <>
      <button type="button" className="views-side-convert" onClick={() => openConverter('vectors', env.selectedTable?.kind === 'table' ? converterKeyOf(env.selectedTable) : null)}>
        Convert to Vector / Graph
      </button>
      <ConverterDialog env={env} />
    </>
  );
}
