// Sends the program's largest forms back and forth many times, several calls in flight at
// once, reading replies as the editor page does, and counts the replies that came back
// exactly as sent.
const bridge = window.webkit.messageHandlers.corvanel;
let next = 1;
const call = (cmd, args) =>
  bridge.postMessage(JSON.stringify({ id: next++, cmd, args })).then((reply) => JSON.parse(reply));

(async () => {
  const { rounds, forms } = (await call("forms", {})).ok;
  const shapes = Object.keys(forms);
  const expected = Object.fromEntries(shapes.map((name) => [name, JSON.stringify(forms[name])]));
  let sent = 0;
  let intact = 0;
  const inFlight = 8;
  for (let i = 0; i < rounds; i += inFlight) {
    await Promise.all(
      Array.from({ length: inFlight }, (_, j) => {
        const name = shapes[(i + j) % shapes.length];
        sent++;
        return call("echo", { name, form: forms[name] }).then((reply) => {
          if (reply.ok !== undefined && JSON.stringify(reply.ok) === expected[name]) intact++;
        });
      }),
    );
  }
  await call("done", { sent, intact });
})();
