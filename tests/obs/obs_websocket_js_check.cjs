// Checks the fake OBS server against OBS's own JavaScript client (obs-websocket-js, its
// JSON build): it connects with and without a password, is refused a wrong one with
// code 4009, calls requests and a batch, and receives an event.
//
//   node obs_websocket_js_check.cjs <fake server program> <node_modules folder>

'use strict';
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');
const assert = require('assert/strict');

const [serverProgram, nodeModules] = process.argv.slice(2);
const { OBSWebSocket, EventSubscription } = require(path.resolve(nodeModules, 'obs-websocket-js', 'dist', 'json.cjs'));

function startServer(args) {
  const child = spawn(serverProgram, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const match = /^ready (\d+)$/.exec(line);
      if (!match) return reject(new Error(`unexpected first line: ${line}`));
      resolve({ child, url: `ws://127.0.0.1:${match[1]}` });
    });
    child.once('exit', (code) => reject(new Error(`the fake server ended with ${code}`)));
  });
}

function stopServer(server) {
  server.child.removeAllListeners('exit');
  server.child.stdin.end();
}

async function withPassword() {
  const server = await startServer(['--password', 'hunter2']);
  try {
    const obs = new OBSWebSocket();
    const hello = await obs.connect(server.url, 'hunter2', { rpcVersion: 1, eventSubscriptions: EventSubscription.All });
    assert.equal(hello.negotiatedRpcVersion, 1);

    const version = await obs.call('GetVersion');
    assert.equal(version.obsVersion, '30.2.3');
    const scenes = await obs.call('GetSceneList');
    assert.deepEqual(scenes.scenes.map((s) => s.sceneName), ['Intro', 'Live']);

    const batch = await obs.callBatch([
      { requestType: 'GetStudioModeEnabled' },
      { requestType: 'GetInputMute', requestData: { inputName: 'Mic' } },
    ]);
    assert.equal(batch.length, 2);
    assert.equal(batch[0].requestStatus.result, true);
    assert.equal(batch[0].responseData.studioModeEnabled, false);
    assert.equal(batch[1].responseData.inputMuted, false);

    // A request that changes something answers and sends OBS's event.
    const changed = new Promise((resolve) => obs.once('InputMuteStateChanged', resolve));
    await obs.call('SetInputMute', { inputName: 'Mic', inputMuted: true });
    const event = await changed;
    assert.equal(event.inputName, 'Mic');
    assert.equal(event.inputMuted, true);

    // A refused request comes back as the client's error.
    await assert.rejects(obs.call('GetInputMute', { inputName: 'Nobody' }), (e) => e.code === 600);
    await obs.disconnect();

    const refused = new OBSWebSocket();
    await assert.rejects(refused.connect(server.url, 'wrong'), (e) => e.code === 4009);
  } finally {
    stopServer(server);
  }
}

async function withoutPassword() {
  const server = await startServer([]);
  try {
    const obs = new OBSWebSocket();
    await obs.connect(server.url);
    const status = await obs.call('GetRecordStatus');
    assert.equal(status.outputActive, false);
    await obs.disconnect();
  } finally {
    stopServer(server);
  }
}

(async () => {
  await withPassword();
  await withoutPassword();
  console.log('obs-websocket-js: ok');
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
