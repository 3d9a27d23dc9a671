// First contentful paint of the studio page in Debian's Chromium, beside studio_shell_bench (which
// measures the desktop window's). The page is served by the shell's asset server under the window
// policy, from the demo host (no local service probe), each run in a fresh browser profile.
//   node bench/page_fcp.mjs [runs]        (run from studio/web's node_modules: see below)
// Reproduce: cd studio/web && node ../../bench/page_fcp.mjs 3
// Prints each run's FCP and the median, with the machine's core count; no reference system.
import { cpus } from 'node:os';
import { DEMO_HOST, freshBrowser, startAssetServer } from '../studio/web/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 3);
const server = await startAssetServer({ policy: true });
const times = [];
try {
  for (let i = 0; i < runs; i++) {
    const b = await freshBrowser();
    try {
      const page = await b.context.newPage();
      await page.goto(`http://${DEMO_HOST}:${server.port}/`);
      const fcp = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const seen = performance.getEntriesByName('first-contentful-paint')[0];
            if (seen) return resolve(seen.startTime);
            new PerformanceObserver((list) => resolve(list.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true });
          }),
      );
      times.push(fcp);
      console.log(`run ${i + 1}: first contentful paint ${fcp.toFixed(0)} ms`);
    } finally {
      await b.close();
    }
  }
} finally {
  server.stop();
}
times.sort((a, b) => a - b);
console.log(`page first contentful paint: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms over ${runs} runs, ${cpus().length} cores`);
