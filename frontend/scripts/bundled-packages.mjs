// Lists the npm packages that ship inside the built interface (the production dependency
// tree) with their versions and licences:
//   node scripts/bundled-packages.mjs OUT.json [NOTICES.txt]
// With NOTICES.txt it also writes each package's licence text for the program's notices file.
import { existsSync, readdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const [out, noticesOut] = process.argv.slice(2);
if (!out) {
  console.error('usage: bundled-packages.mjs OUT.json [NOTICES.txt]');
  process.exit(2);
}

// Node's lookup: the nearest node_modules folder upwards from the dependent package.
function locate(name, fromDir) {
  for (let dir = fromDir; dir.startsWith(root); dir = dirname(dir)) {
    const candidate = join(dir, 'node_modules', name);
    if (existsSync(join(candidate, 'package.json'))) return candidate;
    if (dir === root) break;
  }
  throw new Error(`package ${name} (needed from ${fromDir}) is not installed; run npm ci`);
}

function licenceOf(manifest) {
  if (typeof manifest.license === 'string') return manifest.license;
  if (manifest.license && typeof manifest.license.type === 'string') return manifest.license.type;
  if (Array.isArray(manifest.licenses)) return manifest.licenses.map((l) => l.type ?? l).join(' OR ');
  return 'UNKNOWN';
}

const found = new Map();
function visit(dir) {
  const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const key = `${manifest.name}@${manifest.version}`;
  if (found.has(key)) return;
  found.set(key, { dir, manifest });
  for (const dep of Object.keys(manifest.dependencies ?? {})) visit(locate(dep, dir));
}

const top = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
for (const dep of Object.keys(top.dependencies ?? {})) visit(locate(dep, root));

const packages = [...found.values()]
  .map(({ dir, manifest }) => ({ dir, name: manifest.name, version: manifest.version, license: licenceOf(manifest) }))
  .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.version < b.version ? -1 : 1));

function writeAtomically(path, text) {
  writeFileSync(`${path}.tmp`, text);
  renameSync(`${path}.tmp`, path);
}

writeAtomically(
  out,
  JSON.stringify(
    packages.map(({ name, version, license }) => ({ name, version, license })),
    null,
    2,
  ) + '\n',
);

if (noticesOut) {
  const rule = '='.repeat(80);
  let text = '';
  for (const p of packages) {
    const file = readdirSync(p.dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
    if (!file) throw new Error(`package ${p.name} ships no licence file`);
    text += `${rule}\nnpm package ${p.name} ${p.version} (${p.license})\n${rule}\n\n`;
    text += readFileSync(join(p.dir, file), 'utf8').trimEnd() + '\n\n';
  }
  writeAtomically(noticesOut, text);
}
