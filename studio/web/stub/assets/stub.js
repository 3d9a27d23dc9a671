// Placeholder until the web interface is built: says whether the desktop bridge is present.
const status = document.getElementById('status');
status.textContent = window.__QUORVEL_IPC__
  ? 'Web interface not built yet; the desktop bridge is ready.'
  : 'Web interface not built yet.';
