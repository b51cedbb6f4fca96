// Tells the test whether the page is visible when it loads and whenever that changes.
const bridge = window.webkit.messageHandlers.corvanel;
let next = 1;
const call = (cmd, args) => bridge.postMessage(JSON.stringify({ id: next++, cmd, args }));
document.addEventListener("visibilitychange", () => call("visibility", { state: document.visibilityState }));
call("loaded", { state: document.visibilityState });
