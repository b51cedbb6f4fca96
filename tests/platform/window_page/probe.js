// Tries what the page must not do, and tells the test what happened.
const bridge = window.webkit.messageHandlers.corvanel;
let next = 1;
const call = (cmd, args) => bridge.postMessage(JSON.stringify({ id: next++, cmd, args }));

window.corvanelBridge = { event(message) { call("event-seen", message); } };

(async () => {
  const hello = await call("hello", { href: location.href });
  const unknown = await call("no-such-command", {});
  const plain = await bridge.postMessage({ id: 99, cmd: "plain", args: {} });
  await call("replies", { hello, unknown, plain, inlineRan: window.inlineRan === true });
  const popup = window.open("http://127.0.0.1:9/popup");
  const ownPopup = window.open("/index.html");
  location.href = "http://127.0.0.1:9/away";
  setTimeout(() => call("after", { href: location.href, popup: popup === null, ownPopup: ownPopup === null }), 500);
})();
