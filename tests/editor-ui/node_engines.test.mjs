// node_engines.mjs on small package trees: which packages it names, wherever npm put them.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const semverDir = join(here, '../../node_modules/semver');
const running = process.version.slice(1);
const homes = [];
after(() => homes.forEach((home) => rmSync(home, { recursive: true, force: true })));

/** A project folder with `engines` and a package.json at each of `packages`' paths. */
function tree(engines, packages) {
  const root = mkdtempSync(join(tmpdir(), 'corvanel-engines-'));
  homes.push(root);
  writeFileSync(join(root, 'package.json'), JSON.stringify({ name: 'project', engines }));
  mkdirSync(join(root, 'node_modules'));
  symlinkSync(semverDir, join(root, 'node_modules/semver'));
  for (const [path, manifest] of Object.entries(packages)) {
    mkdirSync(join(root, path), { recursive: true });
    writeFileSync(join(root, path, 'package.json'), JSON.stringify({ version: '1.0.0', ...manifest }));
  }
  return root;
}

function check(root) {
  const run = spawnSync(process.execPath, [join(here, 'node_engines.mjs'), root], { encoding: 'utf8' });
  return { status: run.status, out: run.stdout + run.stderr };
}

test('names each package that leaves out a supported Node, wherever it is installed', () => {
  const root = tree(
    { node: '>=18.20.4' },
    {
      'node_modules/fine': { name: 'fine', engines: { node: '^18.0.0 || >=20' } },
      'node_modules/no-engines': { name: 'no-engines' },
      'node_modules/old-style': { name: 'old-style', engines: ['node >= 0.4'] },
      'node_modules/.cache/x': { name: 'cache-entry', engines: { node: '>=99' } },
      'node_modules/@tools/binding-linux-x64': { name: '@tools/binding-linux-x64', engines: { node: '^20.19.0' } },
      'node_modules/fine/node_modules/@scope/deep': { name: '@scope/deep', engines: { node: '20 || >=22' } },
      'node_modules/fine/node_modules/mid/node_modules/deeper': { name: 'deeper', engines: { node: '>=18.18' } },
      'node_modules/fine/node_modules/mid': { name: 'mid', engines: { node: `<${running}` } },
    },
  );
  const { status, out } = check(root);
  assert.equal(status, 1, out);
  const named = out
    .split('\n')
    .filter((line) => line.startsWith('  '))
    .map((line) => line.trim().split('@1.0.0')[0]);
  assert.deepEqual(named.sort(), ['@scope/deep', '@tools/binding-linux-x64', 'mid']);
  assert.match(out, /@scope\/deep@1\.0\.0 \(node_modules\/fine\/node_modules\/@scope\/deep\): engines.node "20 \|\| >=22" leaves out Node 18\.20\.4/);
  assert.match(out, new RegExp(`mid@1\\.0\\.0 .* leaves out Node ${running.replaceAll('.', '\\.')}$`, 'm'));
});

test('passes a tree that admits both Nodes, and needs the oldest Node named', () => {
  const packages = { 'node_modules/fine': { name: 'fine', engines: { node: '>=18' } } };
  const cases = [
    { engines: { node: '>=18.20.4' }, status: 0, says: /^installed packages: 1; each runs on Node 18\.20\.4/ },
    { engines: {}, status: 2, says: /names no oldest Node/ },
    { engines: { node: '*' }, status: 2, says: /names no oldest Node/ },
    { engines: { node: `>${running}` }, status: 1, says: /the project: engines.node ".*" leaves out Node/ },
  ];
  for (const c of cases) {
    const { status, out } = check(tree(c.engines, packages));
    assert.equal(status, c.status, `${JSON.stringify(c.engines)}: ${out}`);
    assert.match(out, c.says);
  }
});
