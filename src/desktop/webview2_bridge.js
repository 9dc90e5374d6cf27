// The page functions of the Windows window, run by WebView2 at the start
// of every document, before the page's own scripts. The window sets
// window.__tavroNames to the bound names first; each name becomes a global
// function returning a promise: the call posts {id, name, args} to the
// window, whose answer {id, result} fulfils it and {id, error} rejects it
// with the error's plain text, as on Linux. Tested in
// tests/page/bridge.test.mjs.
(function () {
  var view = window.chrome && window.chrome.webview;
  if (!view) return;
  var pending = new Map();
  var next = 0;
  view.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || typeof m.id !== 'number' || !pending.has(m.id)) return;
    var p = pending.get(m.id);
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'error')) p.reject(String(m.error));
    else p.resolve(m.result);
  });
  window.__tavroNames.forEach(function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = ++next;
        pending.set(id, { resolve: resolve, reject: reject });
        view.postMessage({ id: id, name: name, args: args });
      });
    };
  });
  delete window.__tavroNames;
})();
