// A small static file server for the demo page and the browser test.
//
//   node tests/e2e/lib/static-server.mjs [--port 8000] [--host 127.0.0.1] [folder]
//
// serves `folder` (default: web/) read-only; nothing outside it is reachable.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
};

export const WEB_DIR = fileURLToPath(new URL('../../../web/', import.meta.url));

// Resolves with {server, port, close()} once it listens.
export function serveStatic(root = WEB_DIR, { host = '127.0.0.1', port = 0 } = {}) {
  const base = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    let file;
    try {
      const { pathname } = new URL(req.url, 'http://x');
      file = path.resolve(base, `.${decodeURIComponent(pathname)}`);
      if (pathname.endsWith('/')) file = path.join(file, 'index.html');
    } catch {
      file = null;
    }
    if (!file || (file !== base && !file.startsWith(base + path.sep)) || (req.method !== 'GET' && req.method !== 'HEAD')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      resolve({
        server,
        port: server.address().port,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
      });
    });
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args.splice(i, 2)[1] : fallback;
  };
  const port = Number(opt('--port', '8000'));
  const host = opt('--host', '127.0.0.1');
  const root = args[0] ?? WEB_DIR;
  const { port: bound } = await serveStatic(root, { host, port });
  console.log(`serving ${path.resolve(root)} on http://${host === '127.0.0.1' ? 'localhost' : host}:${bound}/`);
}
