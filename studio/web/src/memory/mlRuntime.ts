// The one place the in-page transformer runtime is set up. The embedder and the in-page chat
// models both load it from here: the ML chunk comes on demand, its ONNX wasm only from the
// app's own assets, and models only from the hub (never local model files).
import ortWasmUrl from 'onnxruntime-web/ort-wasm-simd-threaded.asyncify.wasm?url';

export type TransformersModule = typeof import('@huggingface/transformers');

let loading: Promise<TransformersModule> | null = null;

/** Replaceable in tests: the import of the ML bundle. */
let importer: () => Promise<TransformersModule> = () => import('@huggingface/transformers');

export function setMlImporterForTests(fn: (() => Promise<TransformersModule>) | null): void {
  importer = fn ?? (() => import('@huggingface/transformers'));
  loading = null;
}

export function loadMlRuntime(): Promise<TransformersModule> {
  if (!loading) {
    loading = importer().then((mod) => {
      const env = mod.env;
      env.allowLocalModels = false;
      env.allowRemoteModels = true;
      env.useBrowserCache = true;
      const onnx = env.backends?.onnx as { wasm?: { wasmPaths?: unknown; proxy?: boolean } } | undefined;
      if (onnx?.wasm) onnx.wasm.wasmPaths = { wasm: new URL(ortWasmUrl, document.baseURI).href };
      return mod;
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
