// Bundles script_crypto.mjs with the noble packages pinned in package-lock.json into one minified
// ES module, their licences in its header:  node bundle.mjs OUT
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const kPackages = ['@noble/ciphers', '@noble/curves', '@noble/hashes'];
const kMissing = 'run scripts/setup (or `npm ci` in host/web/page) to install the pinned packages';

// The installed packages must be the ones the lock pins: a stale node_modules would put other code in the page.
function installed(name) {
  const lock = JSON.parse(fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8'));
  const pinned = lock.packages[`node_modules/${name}`];
  const dir = path.join(here, 'node_modules', name);
  let meta;
  try {
    meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  } catch {
    throw new Error(`${name} is not installed: ${kMissing}`);
  }
  if (!pinned || meta.version !== pinned.version) {
    throw new Error(`${name} ${meta.version} is installed, the lock pins ${pinned ? pinned.version : 'none'}: ${kMissing}`);
  }
  return { name, version: meta.version, licence: fs.readFileSync(path.join(dir, 'LICENSE'), 'utf8').trim() };
}

function header(packages) {
  const parts = packages.map((p) => `${p.name} ${p.version}\n\n${p.licence}`);
  const text = 'Built from the npm packages below (bundled and minified by esbuild).\n\n' + parts.join('\n\n----\n\n');
  if (text.includes('*/')) throw new Error('a licence text would end the header comment');
  return '/*!\n' + text.split('\n').map((l) => (l ? ' * ' + l : ' *')).join('\n') + '\n */';
}

export async function bundle(out) {
  const packages = kPackages.map(installed);
  let esbuild;
  try {
    esbuild = await import(pathToFileURL(path.join(here, 'node_modules', 'esbuild', 'lib', 'main.js')).href);
  } catch {
    throw new Error(`esbuild is not installed: ${kMissing}`);
  }
  await esbuild.build({
    entryPoints: [path.join(here, 'script_crypto.mjs')],
    absWorkingDir: here,
    bundle: true,
    format: 'esm',
    target: 'es2020',
    minify: true,
    legalComments: 'none',
    banner: { js: header(packages) },
    outfile: out,
    logLevel: 'error',
  });
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('usage: node bundle.mjs OUT');
    process.exit(2);
  }
  try {
    await bundle(path.resolve(process.argv[2]));
  } catch (e) {
    console.error('browser page: ' + e.message);
    process.exit(1);
  }
}
