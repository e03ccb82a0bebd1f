// Raw HTTP over a socket: the test writes exact bytes and reads exactly what
// the server sends, so status codes, headers and closes are all visible.
import net from 'node:net';

// True once text holds one whole reply framed by Content-Length (or one that
// has no body by its status).
function complete(text) {
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return false;
  const status = Number(text.slice(9, 12));
  if (status === 204 || status === 304) return true;
  const m = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end));
  return m !== null && Buffer.byteLength(text.slice(end + 4)) >= Number(m[1]);
}

// Sends bytes (a string, a Buffer, or an array of [delayMs, bytes] steps) and
// collects the reply until it is complete (with untilClose, until the server
// closes), or `idle` ms pass with nothing new. elapsed is measured to the
// reply's first byte, or to the end when nothing came.
export function exchange(port, bytes, { idle = 1500, host = '127.0.0.1', untilClose = false } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    let firstByte;
    const socket = net.connect(port, host);
    const chunks = [];
    let timer;
    let closed = false;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      const text = Buffer.concat(chunks).toString('utf8');
      resolve({ text, closed, elapsed: (firstByte ?? Date.now()) - started });
    };
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(finish, idle);
    };
    socket.on('data', (d) => {
      firstByte ??= Date.now();
      chunks.push(d);
      if (!untilClose && complete(Buffer.concat(chunks).toString('utf8'))) finish();
      else arm();
    });
    socket.on('end', () => { closed = true; finish(); });
    socket.on('close', () => { closed = true; finish(); });
    socket.on('error', (e) => {
      if (e.code === 'ECONNRESET') { closed = true; finish(); } else reject(e);
    });
    socket.on('connect', async () => {
      arm();
      const steps = Array.isArray(bytes) ? bytes : [[0, bytes]];
      for (const [delay, part] of steps) {
        if (delay) await new Promise((r) => setTimeout(r, delay));
        if (socket.destroyed) return;
        socket.write(part);
        arm();
      }
    });
  });
}

// Splits one reply into status, headers (in order, as sent) and body.
export function parseReply(text) {
  const end = text.indexOf('\r\n\r\n');
  const head = end < 0 ? text : text.slice(0, end);
  const [statusLine, ...lines] = head.split('\r\n');
  const headers = lines.map((l) => {
    const i = l.indexOf(':');
    return [l.slice(0, i), l.slice(i + 1).trim()];
  });
  const get = (name) => headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
  return { status: Number(statusLine.split(' ')[1]), statusLine, headers, get, body: end < 0 ? '' : text.slice(end + 4) };
}

// One request's bytes, with the host's exact Host unless told otherwise.
export function request(host, { method = 'GET', path = '/', headers = {}, body, version = '1.1' } = {}) {
  const lines = [`${method} ${path} HTTP/${version}`];
  const all = { Host: host, ...headers };
  if (body !== undefined && !Object.keys(all).some((k) => /^(content-length|transfer-encoding)$/i.test(k))) {
    all['Content-Length'] = Buffer.byteLength(body);
  }
  for (const [k, v] of Object.entries(all)) if (v !== null) lines.push(`${k}: ${v}`);
  return `${lines.join('\r\n')}\r\n\r\n${body ?? ''}`;
}

// The page's control request: POST /control with the run's origin and token.
export function controlRequest(host, word, { origin = `http://${host}`, token, headers = {} } = {}) {
  return request(host, {
    method: 'POST', path: '/control', body: word,
    headers: { Origin: origin, 'X-Revazov-Session': token, ...headers },
  });
}
