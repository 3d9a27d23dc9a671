// Test harness for the AI screens: the page served by the shell's test server (with and
// without the window's policy), loopback fakes of the model runner (11434) and the chat
// server (8080) that log what they get, and fresh browser profiles whose every request is
// accounted for.
import http from 'node:http';
import path from 'node:path';
import { DEMO_HOST, freshBrowser, startAssetServer } from '../harness.mjs';

const WEB = path.resolve(import.meta.dirname, '../..');
export const FIXTURES = path.join(WEB, 'src/ai/vault/testdata');

function listen(server, port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

/** The built page from the shell's asset server; `policy` applies the window's content policy. */
export async function serveApp(policy) {
  const { port, stop } = await startAssetServer({ policy });
  return { url: `http://${DEMO_HOST}:${port}`, close: async () => stop() };
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'GET, POST, HEAD, OPTIONS' };

/** A loopback HTTP fake on a fixed port (both address families) that logs every request. */
export function fake(port, handle) {
  const log = [];
  const servers = [];
  const api = {
    log,
    async start() {
      for (const host of ['127.0.0.1', '::1']) {
        const server = http.createServer(async (req, res) => {
          const body = await readBody(req);
          if (req.method === 'OPTIONS') {
            res.writeHead(204, CORS);
            return res.end();
          }
          const entry = { method: req.method, path: req.url, headers: req.headers, body: body ? safeJson(body) : undefined };
          log.push(entry);
          const answer = await handle(entry);
          res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json', ...CORS });
          res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {}));
        });
        try {
          await listen(server, port, host);
          servers.push(server);
        } catch (e) {
          if (host === '127.0.0.1') throw e;
        }
      }
    },
    async stop() {
      for (const s of servers.splice(0)) {
        s.closeAllConnections?.();
        await new Promise((r) => s.close(r));
      }
    },
  };
  return api;
}

function safeJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const ollamaState = { models: ['llama3.2:1b'], response: 'The clinic opens at 8am (from the runner).' };
export const ollama = fake(11434, (req) => {
  if (req.path.startsWith('/api/tags')) return { body: { models: ollamaState.models.map((name) => ({ name })) } };
  if (req.path.startsWith('/api/generate')) return { body: { response: ollamaState.response, eval_count: 11, total_duration: 42_000_000 } };
  return { status: 404, body: {} };
});

export const chatState = { content: 'Hello from the chat server.' };
export const chatServer = fake(8080, (req) => {
  if (req.path.startsWith('/health')) return { body: { status: 'ok' } };
  if (req.path.includes('/chat/completions')) {
    return { body: { choices: [{ message: { role: 'assistant', content: chatState.content } }], model: 'fake-llama.gguf', usage: { completion_tokens: 6, total_tokens: 20 } } };
  }
  return { status: 404, body: {} };
});

/** A plain loopback server for pages, pings and the proxied fetch. */
export async function loopbackServer(handler) {
  const server = http.createServer(handler);
  const port = await listen(server, 0);
  return { port, url: `http://127.0.0.1:${port}`, close: () => { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); } };
}

const PROVIDERS = ['https://api.groq.com/', 'https://openrouter.ai/', 'https://api.allorigins.win/'];
const HUB = /^https:\/\/([a-z0-9-]+\.)*(huggingface\.co|hf\.co)\//;
// The only repositories the page may ask the hub for: the embedder's and the in-page chat rows.
export const NAMED_REPOSITORIES = [
  'Xenova/all-MiniLM-L6-v2',
  'HuggingFaceTB/SmolLM2-135M-Instruct',
  'HuggingFaceTB/SmolLM2-360M-Instruct',
  'onnx-community/Qwen2.5-0.5B-Instruct',
  'onnx-community/Qwen2.5-1.5B-Instruct',
];

/**
 * A fresh profile whose requests are all accounted for: the app, the loopback fakes and
 * the routed providers pass, the model hub is aborted (offline), anything else is a leak.
 */
export async function newSession(app, { routes = {} } = {}) {
  const { context, close } = await freshBrowser();
  const leaks = [];
  const hub = [];
  const requests = [];
  const consoleLines = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requests.push({ url, headers: route.request().headers(), body: route.request().postData() });
    if (url.startsWith(app.url) || /^http:\/\/(localhost|127\.0\.0\.1|\[::1\]):\d+\//.test(url)) return route.continue();
    if (HUB.test(url)) {
      hub.push(url);
      if (!NAMED_REPOSITORIES.some((r) => url.includes(`/${r}/`))) leaks.push(url);
      return route.abort();
    }
    if (PROVIDERS.some((p) => url.startsWith(p))) return route.fallback();
    leaks.push(url);
    return route.abort();
  });
  // Cloud providers and the CORS proxy go to loopback fakes.
  await context.route(/^https:\/\/(api\.groq\.com|openrouter\.ai)\//, async (route) => {
    const req = route.request();
    const target = `http://127.0.0.1:8080${new URL(req.url()).pathname.replace(/^.*\/chat\/completions$/, '/v1/chat/completions')}`;
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    const response = await route.fetch({ url: target });
    return route.fulfill({ response, headers: { ...response.headers(), ...CORS } });
  });
  for (const [pattern, handler] of Object.entries(routes)) await context.route(pattern, handler);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => consoleLines.push(m.text()));
  return { context, page, leaks, hub, requests, consoleLines, close };
}

export async function openAiTab(page, app, tab) {
  if (!page.url().startsWith(app.url)) await page.goto(`${app.url}/`);
  await page.getByRole('button', { name: /AI Guru & RAG/ }).click();
  await page.locator(`[data-tab="${tab}"]`).click();
}
