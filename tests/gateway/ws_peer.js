// A client of the gateway's WebSocket on Node's `ws`, as integrators' programs are: connects to URL, then with
// "big" sends one message of SIZE bytes, with "wait" waits. Prints {"open": true} once connected and
// {"code": N, "reason": "..."} when the connection closes, one JSON line each, and exits.
const WebSocket = require('ws');

const [url, action, size] = process.argv.slice(2);
const socket = new WebSocket(url);
socket.on('open', () => {
  console.log(JSON.stringify({ open: true }));
  if (action === 'big') socket.send('[' + ' '.repeat(Number(size)) + ']');
});
socket.on('error', (error) => console.error(String(error)));
socket.on('close', (code, reason) => {
  console.log(JSON.stringify({ code, reason: reason.toString() }));
  process.exit(0);
});
setTimeout(() => process.exit(3), 60000);
