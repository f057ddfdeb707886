// A stand-in for the app, for the run command's tests: reads the user's token as its first line
// of standard input, holds the direct-message socket of a signed-in app, then sends each further
// line {friendId, text} as a direct message and writes every frame it receives as one JSON line.
import readline from 'node:readline';
import WebSocket from 'ws';

const lines = readline.createInterface({ input: process.stdin });
let ws = null;
lines.on('line', (line) => {
  if (!ws) {
    ws = new WebSocket(`ws://127.0.0.1:${process.env.STANDIN_PORT}/ws?token=${encodeURIComponent(line.trim())}`);
    ws.on('open', () => process.stdout.write(JSON.stringify({ type: 'open' }) + '\n'));
    ws.on('message', (d) => process.stdout.write(String(d) + '\n'));
    ws.on('close', () => { process.stdout.write(JSON.stringify({ type: 'closed' }) + '\n'); process.exit(3); });
    ws.on('error', () => {});
    return;
  }
  const { friendId, text } = JSON.parse(line);
  ws.send(JSON.stringify({ type: 'send_dm', friendId, text }));
});
lines.on('close', () => process.exit(0));
