// End-to-end flows of the AI screens in headless Chromium (run after `vite build`).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  chatServer, FIXTURES, loopbackServer, newSession, ollama, ollamaState, openAiTab, serveApp,
} from './harness.mjs';

let app; // under the window's policy
let open; // without it, for flows the policy refuses by design
const sessions = [];

before(async () => {
  app = await serveApp(true);
  open = await serveApp(false);
  await ollama.start();
  await chatServer.start();
});

afterEach(async () => {
  for (const s of sessions.splice(0)) {
    await s.close();
    assert.deepEqual(s.leaks, [], 'no request may leave the machine');
  }
});

after(async () => {
  await ollama.stop();
  await chatServer.stop();
  await app.close();
  await open.close();
});

async function session(server = app, options) {
  const s = await newSession(server, options);
  sessions.push(s);
  return s;
}

const SETTINGS_KEY = 'quorvel_ai_engine_settings_v1';
const storedSettings = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), SETTINGS_KEY);
async function storeSettings(page, server, change) {
  await page.goto(`${server.url}/`);
  await page.evaluate(([k, c]) => {
    const base = JSON.parse(localStorage.getItem(k) ?? '{}');
    localStorage.setItem(k, JSON.stringify({ ...base, ...c }));
  }, [SETTINGS_KEY, change]);
  await page.reload();
}
const lastAssistant = (page) => page.locator('[data-role="assistant"]').last();

// The vault shows its sample chunks at once and stores them (embedded) behind that, in one
// transaction: waits until they are stored, so that a reload or a search finds them.
async function sampleChunksStored(page) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const stored = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const open = indexedDB.open('quorvel-rag-vectors', 1);
          open.onerror = () => resolve(0);
          open.onsuccess = () => {
            const db = open.result;
            if (!db.objectStoreNames.contains('vectors')) return db.close(), resolve(0);
            const count = db.transaction('vectors', 'readonly').objectStore('vectors').count();
            count.onsuccess = () => (db.close(), resolve(count.result));
            count.onerror = () => (db.close(), resolve(0));
          };
        }),
    );
    if (stored > 0) return;
    if (Date.now() > deadline) throw new Error('the sample chunks were never stored');
    await new Promise((r) => setTimeout(r, 100));
  }
}
async function chat(page, text) {
  const before = await page.locator('[data-role="assistant"]').count();
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('[data-role="assistant"]').length > n, before, { timeout: 60_000 });
  return lastAssistant(page);
}

describe('inference settings', () => {
  test('a backend change is announced and stored', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'settings');
    await page.locator('[data-backend="ollama"]').click();
    await page.getByText('Switched active inference backend to: OLLAMA').waitFor();
    assert.equal((await storedSettings(page)).activeBackend, 'ollama');
  });

  test('a typed cloud key reaches neither storage nor the console and is empty after a reload', async () => {
    const { page, consoleLines } = await session();
    await openAiTab(page, app, 'settings');
    await page.getByTestId('cloud-key').fill('gsk_typed_secret_123');
    await page.locator('[data-backend="cloud"]').click();
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!storage.includes('gsk_typed_secret_123'));
    await page.reload();
    await openAiTab(page, app, 'settings');
    assert.equal(await page.getByTestId('cloud-key').inputValue(), '');
    assert.ok(!consoleLines.join('\n').includes('gsk_typed_secret_123'));
  });

  test('"Test Inference Now" answers through the runner; the llama server reports online and offline', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'settings');
    await page.locator('[data-backend="ollama"]').click();
    await page.getByRole('button', { name: 'Test Inference Now' }).click();
    await page.getByTestId('inference-test').getByText('The clinic opens at 8am (from the runner).', { exact: false }).waitFor();
    await page.locator('[data-backend="bundled-llama"]').click();
    await page.getByRole('button', { name: 'Test Inference Now' }).click();
    await page.getByText('llama.cpp server at http://localhost:8080 is online and ready.').waitFor();
    await chatServer.stop();
    try {
      await page.getByRole('button', { name: 'Test Inference Now' }).click();
      await page.getByText('llama.cpp server at http://localhost:8080 is not reachable. Start it via: llama-server -m <model.gguf> --port 8080').waitFor();
    } finally {
      await chatServer.start();
    }
  });

  test('the cloud test carries the Bearer key, and openrouter its two headers', async () => {
    const { page } = await session(open);
    await openAiTab(page, open, 'settings');
    await page.locator('[data-backend="cloud"]').click();
    await page.getByTestId('cloud-key').fill('gsk_route_key');
    chatServer.log.length = 0;
    await page.getByRole('button', { name: 'Test Inference Now' }).click();
    await page.getByText('Cloud Brain connected', { exact: false }).waitFor();
    assert.equal(chatServer.log.at(-1).headers.authorization, 'Bearer gsk_route_key');
    await page.getByRole('combobox', { name: 'Provider' }).selectOption('openrouter');
    await page.getByText('Selected OpenRouter (Free Models Hub)').waitFor();
    // The groq key stays with groq.
    assert.equal(await page.getByTestId('cloud-key').inputValue(), '');
    await page.getByTestId('cloud-key').fill('sk-or-route-key');
    await page.getByRole('button', { name: 'Test Inference Now' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="inference-test"]')?.textContent?.includes('connected'));
    const last = chatServer.log.at(-1);
    assert.equal(last.headers['x-title'], 'Quorvel Studio');
    assert.ok(last.headers['http-referer']);
    assert.equal(last.headers.authorization, 'Bearer sk-or-route-key');
    assert.ok(!JSON.stringify(chatServer.log.filter((r) => r.headers['x-title'])).includes('gsk_route_key'));
  });
});

describe('chat playground', () => {
  test('a taught fact is stored under its category and no backend is asked', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'chat');
    ollama.log.length = 0;
    chatServer.log.length = 0;
    const reply = await chat(page, 'remember: Klinik Seri tutup setiap hari Ahad');
    await reply.getByText('Knowledge saved', { exact: false }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quorvel_learned_memories_v2')));
    assert.equal(stored[0].fact, 'Klinik Seri tutup setiap hari Ahad');
    assert.equal(stored[0].category, 'Operations & Schedule');
    assert.deepEqual(ollama.log.filter((r) => r.path.startsWith('/api/generate')), []);
    assert.deepEqual(chatServer.log, []);
  });

  test('the log shows its newest message once the conversation is taller than its panel', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'chat');
    const overflowing = () => page.getByTestId('chat-log').evaluate((log) => log.scrollHeight > log.clientHeight + 40);
    for (let i = 1; i <= 40 && !(await overflowing()); i++) await chat(page, `remember: Klinik Seri fact number ${i} is kept`);
    assert.ok(await overflowing(), 'the conversation never grew taller than its panel');
    await chat(page, 'remember: Klinik Seri newest fact is shown');
    const seen = await page.getByTestId('chat-log').evaluate((log) => {
      const last = [...log.querySelectorAll('[data-role]')].at(-1);
      const at = last.getBoundingClientRect();
      const box = log.getBoundingClientRect();
      return { text: last.textContent, top: at.top, bottom: at.bottom, boxTop: box.top, boxBottom: box.bottom };
    });
    assert.match(seen.text, /newest fact is shown/i);
    assert.ok(seen.bottom <= seen.boxBottom + 1 && seen.top >= seen.boxTop - 1, JSON.stringify(seen));
  });

  test('a question brings the recalled fact into the runner prompt and names the runner', async () => {
    const { page } = await session();
    await storeSettings(page, app, { activeBackend: 'ollama' });
    await openAiTab(page, app, 'chat');
    await chat(page, 'remember: Klinik Seri buka jam 8 pagi');
    ollama.log.length = 0;
    const reply = await chat(page, 'Bila Klinik Seri buka?');
    await reply.getByText('Ollama (llama3.2:1b)').waitFor();
    const generate = ollama.log.find((r) => r.path.startsWith('/api/generate'));
    assert.match(generate.body.prompt, /Stored context: Klinik Seri buka jam 8 pagi/);
  });

  test('with the runner offline at start and "ollama" stored, the backend becomes webgpu with qwen2.5:0.5b', async () => {
    const { page } = await session();
    await ollama.stop();
    try {
      await storeSettings(page, app, { activeBackend: 'ollama', selectedModelId: 'llama3.2:1b' });
      await openAiTab(page, app, 'chat');
      await page.getByTestId('runner-state').getByText('Ollama offline').waitFor();
      const s = await storedSettings(page);
      assert.equal(s.activeBackend, 'webgpu');
      assert.equal(s.selectedModelId, 'qwen2.5:0.5b');
    } finally {
      await ollama.start();
    }
  });

  test('groq without a key gives the key notice and no request', async () => {
    const { page, requests } = await session();
    await storeSettings(page, app, { activeBackend: 'cloud' });
    await openAiTab(page, app, 'chat');
    const reply = await chat(page, 'What is QuorvelDB?');
    await reply.getByText('Cloud API key required.').waitFor();
    assert.deepEqual(requests.filter((r) => r.url.includes('groq')), []);
  });

  test('a trained model answers through the inference request, and its failure is reported', async () => {
    let fail = false;
    const infer = [];
    const { page } = await session(app, {
      routes: {
        'http://127.0.0.1:3020/api/training/models/trained': (route) => route.fulfill({ json: { models: [{ id: 'qiv-clinic-lora', name: 'QIV Clinic LoRA' }] }, headers: { 'Access-Control-Allow-Origin': '*' } }),
        'http://127.0.0.1:3020/api/training/infer': (route) => {
          if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*' } });
          infer.push(JSON.parse(route.request().postData()));
          return fail
            ? route.fulfill({ status: 500, json: { error: 'adapter missing' }, headers: { 'Access-Control-Allow-Origin': '*' } })
            : route.fulfill({ json: { answer: 'Jawapan dari LoRA.', device: 'cpu', generatedTokenCount: 4 }, headers: { 'Access-Control-Allow-Origin': '*' } });
        },
      },
    });
    await openAiTab(page, app, 'chat');
    await page.locator('[data-testid="chat-model"] option[value="qiv-clinic-lora"]').waitFor({ state: 'attached' });
    await page.getByTestId('chat-model').selectOption('qiv-clinic-lora');
    const ok = await chat(page, 'Apa prosedur triage?');
    await ok.getByText('Jawapan dari LoRA.').waitFor();
    await ok.getByText('Local LoRA (cpu)').waitFor();
    assert.equal(infer[0].modelId, 'qiv-clinic-lora');
    fail = true;
    const bad = await chat(page, 'Apa prosedur triage?');
    await bad.getByText('Model tempatan tidak dapat dijalankan: adapter missing').waitFor();
  });

  test('with every backend down the answer is made of retrieved records', async () => {
    const { page } = await session();
    await ollama.stop();
    await chatServer.stop();
    try {
      await storeSettings(page, app, { activeBackend: 'bundled-llama' });
      await openAiTab(page, app, 'vault'); // stores the sample chunks
      await page.getByTestId('vault-chunk').first().waitFor();
      await sampleChunksStored(page);
      await page.locator('[data-tab="chat"]').click();
      const reply = await chat(page, 'What is the adult paracetamol dose?');
      await reply.getByText('composed only from retrieved records', { exact: false }).waitFor({ timeout: 90_000 });
    } finally {
      await ollama.start();
      await chatServer.start();
    }
  });

  test('Retrieval Only answers from the vault and a learned fact with no request off the page', async () => {
    const { page, requests } = await session();
    await storeSettings(page, app, { activeBackend: 'wasm-semantic' });
    await openAiTab(page, app, 'vault'); // stores the sample chunks
    await page.getByTestId('vault-chunk').first().waitFor();
    await sampleChunksStored(page);
    // A new page life: no embedding model is loaded, and none may be fetched for the chat. The
    // runner is not asked at the chat's start either (its fake logs every request).
    ollama.log.length = 0;
    chatServer.log.length = 0;
    await page.reload();
    await openAiTab(page, app, 'chat'); // by way of the forge, whose preflight asks the service
    await page.getByTestId('runner-state').getByText('Ollama not asked (Retrieval Only)').waitFor();
    const from = requests.length;
    await (await chat(page, 'remember: Klinik Seri buka jam 8 pagi')).getByText('Knowledge saved', { exact: false }).waitFor();
    const dose = await chat(page, 'What is the adult paracetamol dose?');
    await dose.getByText('composed only from retrieved records', { exact: false }).waitFor();
    // The note is drawn in italics, not with its underscores.
    await dose.locator('em').getByText('This answer was composed only from retrieved records', { exact: false }).waitFor();
    assert.ok(!(await dose.textContent()).includes('_This answer'));
    await dose.getByText('Paracetamol', { exact: false }).first().waitFor();
    const hours = await chat(page, 'Bila Klinik Seri buka?');
    await hours.getByText('Klinik Seri buka jam 8 pagi', { exact: false }).waitFor();
    await hours.getByText('On-Device Retrieval Engine (extractive)', { exact: false }).waitFor();
    // The AI module's own status strip polls the training service, telling it to leave the
    // runner alone while nothing is generated; the chat asks nothing.
    const frameStatus = ['http://127.0.0.1:3020/api/system-specs?runner=0', 'http://127.0.0.1:3020/api/training/models/trained'];
    const off = requests.slice(from).map((r) => r.url).filter((u) => !u.startsWith(`${app.url}/`) && !frameStatus.includes(u));
    assert.deepEqual(off, []);
    assert.deepEqual(ollama.log, []);
    assert.deepEqual(chatServer.log, []);
  });

  // A taught fact that shares only "the" with a question does not answer it, in the window's page
  // (in-page memory) and where the engine module's memory runs (when it is built).
  for (const [label, server] of [['under the window policy', () => app], ['without it', () => open]]) {
    test(`Retrieval Only: "Who is the CEO?" is not answered from an unrelated fact (${label})`, async () => {
      const { page } = await session(server());
      await storeSettings(page, server(), { activeBackend: 'wasm-semantic' });
      await openAiTab(page, server(), 'chat');
      for (const fact of ['The depot closes at 6pm on Fridays.', 'The warehouse opens at 7am on Sundays.']) {
        await (await chat(page, `remember: ${fact}`)).getByText('Knowledge saved', { exact: false }).waitFor();
      }
      const ceo = await chat(page, 'Who is the CEO?');
      // The CEO fact listed under Learned facts (a sample) answers.
      await page.getByTestId('learned-fact').getByText('CEO kami ialah Dr. Farid', { exact: false }).waitFor();
      await ceo.getByText('CEO kami ialah Dr. Farid', { exact: false }).waitFor();
      const text = await ceo.textContent();
      assert.ok(!/depot|warehouse/i.test(text), text);
      // With the samples gone, nothing is found, and the answer says so.
      await page.getByRole('button', { name: 'Delete fact Klinik Seri Damai', exact: false }).click();
      await page.getByRole('button', { name: 'Delete fact Syarikat kami', exact: false }).click();
      const none = await chat(page, 'Who is the CEO?');
      await none.getByText('No matching records were found', { exact: false }).waitFor();
      assert.ok(!/depot|warehouse/i.test(await none.textContent()));
      // A question about the depot still finds its fact.
      const depot = await chat(page, 'When does the depot close?');
      await depot.getByText('The depot closes at 6pm on Fridays.', { exact: false }).waitFor();
    });
  }

  test('markup in a reply shows as text and nothing loads from it', async () => {
    const { page, requests } = await session();
    ollamaState.response = '**Bold** <img src="http://127.0.0.1:9/x.png" onerror="window.__pwned=1"> <script>window.__pwned=2</script>';
    try {
      await storeSettings(page, app, { activeBackend: 'ollama' });
      await openAiTab(page, app, 'chat');
      const reply = await chat(page, 'show me markup');
      await reply.getByText('<img src=', { exact: false }).waitFor();
      assert.equal(await reply.locator('img, script').count(), 0);
      assert.equal(await reply.locator('strong').first().textContent(), 'Bold');
      assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
      assert.deepEqual(requests.filter((r) => r.url.includes(':9/')), []);
    } finally {
      ollamaState.response = 'The clinic opens at 8am (from the runner).';
    }
  });
});

describe('RAG vault', () => {
  const upload = (page, ...names) => page.getByTestId('vault-upload').setInputFiles(names.map((n) => path.join(FIXTURES, n)));

  test('stored and deflated DOCX files index with the fallback and answer with citations', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'vault');
    await upload(page, 'stored.docx');
    await page.getByText('"stored.docx" indexed for real: 1 chunk embedded (TF-IDF fallback)').waitFor({ timeout: 60_000 });
    await upload(page, 'deflated.docx');
    await page.getByText('"deflated.docx" indexed for real: 1 chunk embedded (TF-IDF fallback)').waitFor({ timeout: 60_000 });
    await page.getByTestId('vault-question').fill('Patients must bring an ID card');
    await page.getByRole('button', { name: 'Ask' }).click();
    const answer = page.locator('[data-mode="extractive"]').last();
    await answer.getByText('(extractive on-device mode)', { exact: false }).waitFor();
    const citation = await answer.getByTestId('citation').first().textContent();
    assert.match(citation, /^(stored|deflated)\.docx · Clinical SOPs · \d+\.\d%$/);
  });

  test('generation on the runner answers neurally, and with it stopped extractively', async () => {
    const { page } = await session();
    await storeSettings(page, app, { activeBackend: 'ollama' });
    await openAiTab(page, app, 'vault');
    ollamaState.response = 'Neural answer citing Paracetamol_Dosage.docx.';
    try {
      await page.getByTestId('vault-question').fill('adult paracetamol dose hours');
      await page.getByRole('button', { name: 'Ask' }).click();
      await page.locator('[data-mode="neural"]').getByText('Neural answer citing Paracetamol_Dosage.docx.').waitFor();
      await ollama.stop();
      await page.getByTestId('vault-question').fill('adult paracetamol dose hours');
      await page.getByRole('button', { name: 'Ask' }).click();
      await page.getByText('(extractive mode — neural backend unreachable)', { exact: false }).waitFor({ timeout: 90_000 });
    } finally {
      ollamaState.response = 'The clinic opens at 8am (from the runner).';
      await ollama.start();
    }
  });

  test('a text PDF gives page chunks with its worker from the page origin; a scanned one leaves no document', async () => {
    const { page, requests } = await session();
    await openAiTab(page, app, 'vault');
    await upload(page, 'text.pdf');
    await page.getByText('"text.pdf" indexed for real: 1 chunk embedded', { exact: false }).waitFor({ timeout: 60_000 });
    await page.getByTestId('vault-chunk').getByText('[Page 1] Sterilisation of surgical instruments', { exact: false }).waitFor();
    const worker = requests.find((r) => r.url.includes('pdf.worker.min'));
    assert.ok(worker && worker.url.startsWith(app.url), 'the PDF worker comes from the page origin');
    const before = await page.getByTestId('vault-doc').count();
    await upload(page, 'scanned.pdf');
    await page.getByText('Ingestion failed: No extractable text found (image-only/scanned PDF needs OCR)').waitFor({ timeout: 60_000 });
    assert.equal(await page.getByTestId('vault-doc').count(), before);
  });

  test('a URL fails under the policy; without it the proxy indexes a loopback page and refuses one over the cap', async () => {
    const site = await loopbackServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      if (req.url.startsWith('/big')) res.end(`<p>${'x'.repeat(5_300_000)}</p>`);
      else res.end('<html><body><nav>menu</nav><p>Hand hygiene: wash for twenty seconds before and after every patient contact.</p><script>window.__ran=1</script></body></html>');
    });
    const proxy = (route) => route.fulfill({ response: undefined, status: 200, headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/html' }, body: '' });
    try {
      const guarded = await session();
      await openAiTab(guarded.page, app, 'vault');
      const docs = await guarded.page.getByTestId('vault-doc').count();
      await guarded.page.getByRole('button', { name: 'Fetch URL' }).click();
      await guarded.page.getByTestId('url-address').fill(`${site.url}/page`);
      await guarded.page.getByRole('button', { name: 'Fetch & Index' }).click();
      await guarded.page.getByText('URL ingestion failed:', { exact: false }).waitFor({ timeout: 30_000 });
      assert.equal(await guarded.page.getByTestId('vault-doc').count(), docs);

      const routed = await session(open, {
        routes: {
          'https://api.allorigins.win/**': async (route) => {
            const target = new URL(route.request().url()).searchParams.get('url');
            const response = await route.fetch({ url: target });
            return route.fulfill({ response, headers: { ...response.headers(), 'Access-Control-Allow-Origin': '*' } });
          },
        },
      });
      void proxy;
      const { page } = routed;
      await openAiTab(page, open, 'vault');
      await page.getByRole('button', { name: 'Fetch URL' }).click();
      await page.getByText('This address is fetched through a public CORS proxy (api.allorigins.win), which sees the address you enter.').waitFor();
      await page.getByTestId('url-address').fill(`${site.url}/page`);
      await page.getByRole('button', { name: 'Fetch & Index' }).click();
      await page.getByText('"127.0.0.1:', { exact: false }).getByText('fetched & indexed for real (1 chunk)', { exact: false }).waitFor({ timeout: 30_000 }).catch(async () => {
        await page.getByText('fetched & indexed for real (1 chunk)', { exact: false }).waitFor({ timeout: 30_000 });
      });
      assert.equal(await page.evaluate(() => window.__ran ?? null), null);
      await page.getByRole('button', { name: 'Fetch URL' }).click();
      await page.getByTestId('url-address').fill(`${site.url}/big`);
      await page.getByRole('button', { name: 'Fetch & Index' }).click();
      await page.getByText('URL ingestion failed: Page is larger than 5 MB').waitFor({ timeout: 30_000 });
    } finally {
      await site.close();
    }
  });

  test('markup in a document name and its chunks shows as text', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'vault');
    const name = '<img src=x onerror="window.__pwned=1">.txt';
    const text = '**Policy** <script>window.__pwned=2</script> <img src=x onerror="window.__pwned=3"> visitors sign in at reception.';
    await page.getByTestId('vault-upload').setInputFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });
    await page.getByText(`"${name}" indexed for real: 1 chunk embedded`, { exact: false }).waitFor({ timeout: 60_000 });
    await page.getByTestId('vault-doc').getByText(name).waitFor();
    await page.getByTestId('vault-chunk').getByText('<script>window.__pwned=2</script>', { exact: false }).waitFor();
    assert.equal(await page.locator('.rag-vault img, .rag-vault script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });

  test('delete shows its toast and stored chunks stay searchable after a reload', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'vault');
    await upload(page, 'deflated.docx');
    await page.getByText('"deflated.docx" indexed for real', { exact: false }).waitFor({ timeout: 60_000 });
    await page.reload();
    await openAiTab(page, app, 'vault');
    for (const box of await page.getByTestId('vault-doc').getByRole('checkbox').all()) await box.uncheck();
    await page.getByTestId('vault-question').fill('Doktor bertugas Dr. Aminah');
    await page.getByRole('button', { name: 'Ask' }).click();
    await page.locator('[data-mode="extractive"]').getByText('Doktor bertugas: Dr. Aminah.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Delete Triage_Protocol_2026.pdf' }).click();
    await page.getByText('Document "Triage_Protocol_2026.pdf" removed from index.').waitFor();
  });
});

describe('federated hub', () => {
  test('the role survives a reload, and standalone removes the hub section and Sync Now', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'federated');
    await page.getByLabel('Edge Client').check();
    await page.getByText('Edge Client Mode activated. Ready to connect to Datacenter Hub.').waitFor();
    await page.reload();
    await openAiTab(page, app, 'federated');
    await page.getByTestId('hub-section').waitFor();
    await page.getByRole('button', { name: 'Sync Now (2)' }).waitFor();
    await page.getByLabel('Offline / Air-Gapped').check();
    assert.equal(await page.getByTestId('hub-section').count(), 0);
    assert.equal(await page.getByRole('button', { name: /Sync Now/ }).count(), 0);
  });

  test('a ping answered with an error status is reachable; a closed port and a silent server are not', async () => {
    const errorSite = await loopbackServer((_req, res) => { res.writeHead(500); res.end('boom'); });
    const silent = await loopbackServer(() => undefined);
    const closed = await loopbackServer(() => undefined);
    await closed.close();
    try {
      const { page } = await session(open);
      await openAiTab(page, open, 'federated');
      await page.getByLabel('Edge Client').check();
      const ping = async (address) => {
        await page.getByTestId('hub-address').fill(address);
        await page.getByRole('button', { name: 'Test Ping' }).click();
      };
      await ping(errorSite.url);
      await page.getByText(/Datacenter connection verified! Measured latency: \d+ms/).waitFor();
      await ping(closed.url);
      await page.getByText(`Could not connect to ${closed.url} (Server offline or unreachable).`).first().waitFor();
      await ping(silent.url);
      await page.getByText(`Timeout: Server ${silent.url} did not respond.`).first().waitFor({ timeout: 10_000 });
    } finally {
      await errorSite.close();
      await silent.close();
    }
  });

  test('Sync Now with the clock advanced ends with the completion text', async () => {
    const { page } = await session();
    await page.clock.install();
    await openAiTab(page, app, 'federated');
    await page.getByLabel('Datacenter (Master Hub)').check();
    await page.getByRole('button', { name: 'Sync Now (2)' }).click();
    await page.clock.runFor(3300);
    await page.getByText('FedAvg round simulation complete (Topology Preview Mode).').waitFor();
  });

  test('the pairing key shows masked, edits reach the dialog, a reload restores it, and it is never sent or logged', async () => {
    const { page, requests, consoleLines } = await session();
    await openAiTab(page, app, 'federated');
    await page.getByLabel('Edge Client').check();
    const key = page.getByTestId('pairing-key');
    assert.equal(await key.getAttribute('type'), 'password');
    assert.equal(await key.inputValue(), 'kv-link-3a61c0e95b27fd');
    await key.fill('kv-edited-00112233445566');
    await page.getByRole('button', { name: 'Pairing QR Code' }).click();
    await page.getByTestId('pairing-psk').getByText(`PSK: ${'•'.repeat(24)}`).waitFor();
    await page.getByRole('button', { name: 'Show key' }).click();
    await page.getByTestId('pairing-psk').getByText('PSK: kv-edited-00112233445566').waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Test Ping' }).click();
    await page.getByTestId('ping-state').getByText(/Could not connect|Timeout/).waitFor({ timeout: 10_000 });
    await page.reload();
    await openAiTab(page, app, 'federated');
    assert.equal(await page.getByTestId('role-badge').textContent(), 'Edge Client');
    assert.equal(await page.getByTestId('pairing-key').inputValue(), 'kv-link-3a61c0e95b27fd');
    const seen = JSON.stringify(requests) + consoleLines.join('\n') + JSON.stringify(await page.evaluate(() => ({ ...localStorage })));
    assert.ok(!seen.includes('kv-edited-00112233445566'));
    assert.ok(!seen.includes('kv-link-3a61c0e95b27fd'));
  });

  test('the raw-data lock cannot be switched off', async () => {
    const { page } = await session();
    await openAiTab(page, app, 'federated');
    await page.getByRole('tab', { name: 'Privacy & Security' }).click();
    const lock = page.locator('[data-policy="rawLock"]');
    assert.equal(await lock.isChecked(), true);
    assert.equal(await lock.isDisabled(), true);
    await lock.click({ force: true });
    assert.equal(await lock.isChecked(), true);
  });
});
