// Every installed npm package must run on the oldest Node the project supports (the
// `engines.node` of its package.json) and on the Node that runs this script, which is the
// one the build uses. Reads the package.json of every package under node_modules, nested
// node_modules and the platform packages npm installed included, and names each package
// whose own `engines.node` leaves either of the two out.
//
//   node node_engines.mjs <folder holding package.json and node_modules>

import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, relative, resolve } from 'node:path';

if (process.argv.length !== 3) {
  console.error('usage: node node_engines.mjs <project folder>');
  process.exit(2);
}
const root = resolve(process.argv[2]);
const semver = createRequire(join(root, 'package.json'))('semver');

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

/** The package folders under `modules`, and under each one's own node_modules. */
function* packages(modules) {
  let entries;
  try {
    entries = readdirSync(modules, { withFileTypes: true });
  } catch {
    return;
  }
  for (const entry of entries) {
    if (!entry.isDirectory() || entry.name.startsWith('.')) continue;
    const dir = join(modules, entry.name);
    if (entry.name.startsWith('@')) {
      yield* packages(dir);
      continue;
    }
    yield dir;
    yield* packages(join(dir, 'node_modules'));
  }
}

const supported = readJson(join(root, 'package.json')).engines?.node;
const oldest = typeof supported === 'string' && semver.validRange(supported) && semver.minVersion(supported)?.version;
if (!oldest || oldest === '0.0.0') {
  console.error(`${join(root, 'package.json')} names no oldest Node in engines.node`);
  process.exit(2);
}
const nodes = [...new Set([oldest, semver.clean(process.version)])];

const faults = [];
for (const node of nodes) {
  if (!semver.satisfies(node, supported)) faults.push(`the project: engines.node "${supported}" leaves out Node ${node}`);
}
let count = 0;
for (const dir of packages(join(root, 'node_modules'))) {
  let manifest;
  try {
    manifest = readJson(join(dir, 'package.json'));
  } catch {
    continue; // a folder npm keeps for itself, not a package
  }
  ++count;
  const range = manifest.engines?.node;
  if (typeof range !== 'string') continue;
  const left = nodes.filter((node) => !semver.satisfies(node, range));
  if (left.length)
    faults.push(
      `${manifest.name}@${manifest.version} (${relative(root, dir)}): engines.node "${range}" leaves out Node ${left.join(' and ')}`,
    );
}

if (faults.length) {
  console.error(`${faults.length} of ${count} packages don't run on every Node the project supports:`);
  for (const fault of faults) console.error(`  ${fault}`);
  process.exit(1);
}
console.log(`installed packages: ${count}; each runs on Node ${nodes.join(' and ')}`);
