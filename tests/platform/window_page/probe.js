// Tries what the page must not do, and tells the test what happened. Replies come as JSON
// text, which the page reads as the editor page does.
const bridge = window.webkit.messageHandlers.corvanel;
let next = 1;
const read = (reply) => (typeof reply === "string" ? JSON.parse(reply) : { notText: typeof reply });
const call = (cmd, args) => bridge.postMessage(JSON.stringify({ id: next++, cmd, args })).then(read);

window.corvanelBridge = { event(message) { call("event-seen", message); } };

(async () => {
  const hello = await call("hello", { href: location.href });
  // A reload would run all of this again, "hello" first.
  const unknown = await call("no-such-command", {});
  const plain = await bridge.postMessage({ id: 99, cmd: "plain", args: {} }).then(read);
  await call("replies", { hello, unknown, plain, inlineRan: window.inlineRan === true });
  const popup = window.open("http://127.0.0.1:9/popup");
  const ownPopup = window.open("/index.html");
  location.href = "http://127.0.0.1:9/away";
  setTimeout(() => location.reload(), 100);
  setTimeout(() => history.go(0), 200);
  setTimeout(() => call("after", { href: location.href, popup: popup === null, ownPopup: ownPopup === null }), 700);
})();
