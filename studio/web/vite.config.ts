import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Chunk layout the desktop shell embeds: the renderer, the icon set and the in-page
// ML runtime each get their own hashed chunk; ml and pdf are only reached through
// dynamic import() so they load on demand.
function chunkGroup(id: string): string | null {
  // Stylesheets (the font faces too) stay in the one index stylesheet.
  if (!id.includes('node_modules') || /\.css($|\?)/.test(id)) return null;
  // A "?url" import is only the asset's address: it stays with its importer, or the first screen
  // would load the whole ml or pdf chunk just to learn one file name.
  if (/\?url$/.test(id)) return null;
  if (/node_modules[\\/](react|react-dom)[\\/]/.test(id)) return 'react';
  if (/node_modules[\\/]lucide-react[\\/]/.test(id)) return 'icons';
  if (/node_modules[\\/](@huggingface|onnxruntime-web|onnxruntime-common)[\\/]/.test(id)) return 'ml';
  if (/node_modules[\\/]pdfjs-dist[\\/]/.test(id)) return 'pdf';
  return 'vendor';
}

export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Fonts and the ONNX wasm must stay separate files, never data: URLs.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        codeSplitting: {
          // Each group keeps only the modules named for it; shared dependencies such as the
          // renderer's scheduler land in vendor.
          groups: [{ name: chunkGroup, debugName: 'studio-chunks', includeDependenciesRecursively: false }],
        },
      },
    },
  },
  worker: { format: 'es' },
});
