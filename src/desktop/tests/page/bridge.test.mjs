// The Windows window's page-function script (webview2_bridge.js) in node,
// over a stand-in for WebView2's window.chrome.webview: each bound name
// posts {id, name, args}, and the window's answers fulfil or reject the
// right promise, in whatever order they come.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const bridge = readFileSync(new URL('../../webview2_bridge.js', import.meta.url), 'utf8');

function load(names) {
  const posted = [];
  const listeners = [];
  const window = {
    __tavroNames: names,
    chrome: {
      webview: {
        postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))),
        addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
      },
    },
  };
  vm.runInNewContext(bridge, { window });
  const answer = (m) => listeners.forEach((fn) => fn({ data: m }));
  return { window, posted, answer };
}

test('each bound name becomes a function that posts its call', () => {
  const { window, posted } = load(['getStatus', 'importText']);
  assert.equal(typeof window.getStatus, 'function');
  assert.equal(typeof window.importText, 'function');
  assert.equal('__tavroNames' in window, false);
  window.getStatus();
  window.importText('tavro://connect?server=a', 2);
  assert.deepEqual(posted, [
    { id: 1, name: 'getStatus', args: [] },
    { id: 2, name: 'importText', args: ['tavro://connect?server=a', 2] },
  ]);
});

test('answers settle their own calls, in any order', async () => {
  const { window, posted, answer } = load(['connect', 'getStatus', 'openCabinet']);
  const connect = window.connect();
  const status = window.getStatus();
  const cabinet = window.openCabinet();
  answer({ id: posted[1].id, result: { status: 'disconnected', profiles: [] } });
  answer({ id: posted[2].id, error: 'empty url' });
  answer({ id: posted[0].id, result: { status: 'connected' } });
  assert.deepEqual(await status, { status: 'disconnected', profiles: [] });
  await assert.rejects(cabinet, (e) => e === 'empty url');
  assert.deepEqual(await connect, { status: 'connected' });
});

test('an answer with a null result fulfils with null; strays are ignored', async () => {
  const { window, posted, answer } = load(['openCabinet']);
  const call = window.openCabinet();
  answer(null);
  answer('text');
  answer({ id: 99, result: 1 });
  answer({ id: String(posted[0].id), result: 1 });
  answer({ id: posted[0].id, result: null });
  answer({ id: posted[0].id, error: 'late duplicate' });
  assert.equal(await call, null);
});

test('without WebView2 the script defines nothing', () => {
  const window = { __tavroNames: ['getStatus'] };
  vm.runInNewContext(bridge, { window });
  assert.equal(window.getStatus, undefined);
});
