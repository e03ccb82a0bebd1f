// Control requests caught by an exit: their heads are read before an exit
// is accepted on another connection, their bodies sent only once the
// exit's 204 has arrived.
import { setTimeout as sleep } from 'node:timers/promises';
import { controlRequest, request } from '../lib/raw.mjs';
import { awaitReplies, open, splitReplies, within } from '../lib/raw-connections.mjs';

// Runs the race once on host h with `connections` control connections
// carrying word. Resolves, per control connection, the replies it got
// after its heartbeat; each connection has been closed by the host, and
// the host has ended.
export async function lateControls(h, { word = 'play', connections = 1 } = {}) {
  const whole = controlRequest(h.host, word, { token: h.token });
  const head = whole.slice(0, whole.length - word.length);
  const conns = await Promise.all(Array.from({ length: connections }, () => open(h.port)));
  // The heartbeat's reply shows that the connection is served; the head
  // behind it is parsed as soon as that reply is out.
  for (const c of conns) c.send(request(h.host, { path: '/alive' }) + head);
  for (const c of conns) {
    const [alive] = await awaitReplies(c, 1);
    if (alive?.status !== 204) throw new Error(`heartbeat before the control head: ${c.text()}`);
  }
  await sleep(20);
  const exit = await open(h.port);
  // The bodies go out from the handler of the exit's first reply bytes,
  // with nothing awaited in between: the host has only just sent its 204.
  const answered = new Promise((resolve) => {
    exit.socket.once('data', (d) => {
      for (const c of conns) c.send(word);
      resolve(d.toString('latin1'));
    });
  });
  exit.send(controlRequest(h.host, 'exit', { token: h.token }));
  const exitReply = await within(answered, 10_000, 'the exit answered');
  if (!/^HTTP\/1\.1 204 /.test(exitReply)) throw new Error(`exit not accepted: ${exitReply}`);
  await within(h.exited, 10_000, 'host ends');
  await Promise.all(conns.map((c) => within(c.closed, 10_000, 'the control connection closed')));
  exit.socket.destroy();
  return conns.map((c) => {
    c.socket.destroy();
    return splitReplies(c.text()).slice(1);
  });
}
