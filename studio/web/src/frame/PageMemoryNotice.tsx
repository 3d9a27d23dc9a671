import { droppedWork, droppedWorkText, pageMemoryText, pageMemoryWork } from '../backend/pageMemory';
import { useStore } from '../views/db/store';

/**
 * Beside the engine's tables: what the engine module holds only in this page's memory (a reload
 * drops it), and after a reload, what the last page dropped.
 */
export function PageMemoryNotice() {
  const work = useStore(pageMemoryWork);
  const dropped = useStore(droppedWork);
  return (
    <>
      {dropped.length > 0 && (
        <p className="muted engine-unlisted" role="status" data-testid="page-memory-dropped">
          {droppedWorkText(dropped)}{' '}
          <button type="button" onClick={() => droppedWork.set([])}>
            Dismiss
          </button>
        </p>
      )}
      {work.length > 0 && (
        <p className="muted engine-unlisted" role="status" data-testid="page-memory-work">
          {pageMemoryText(work)}
        </p>
      )}
    </>
  );
}
