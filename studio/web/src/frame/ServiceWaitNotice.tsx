import { useEffect, useState } from 'react';
import { busyWaitText, serviceWaits } from '../backend/fetchTimeout';
import { useStore } from '../views/db/store';

/** While a call to the local service waits to come back after a busy answer: how long, counting down. */
export function ServiceWaitNotice() {
  const waits = useStore(serviceWaits);
  const [, setTick] = useState(0);
  const waiting = waits.length > 0;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => setTick((n) => n + 1), 250);
    return () => clearInterval(timer);
  }, [waiting]);
  if (!waiting) return null;
  const next = Math.min(...waits.map((w) => w.until));
  return (
    <span className="muted service-busy" role="status" data-testid="service-busy">
      {busyWaitText(next - Date.now())}
    </span>
  );
}
