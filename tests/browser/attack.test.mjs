// What a web page of another origin can do to the host, tried in Debian's
// chromium: control requests (preflighted, text/plain, a form), reading the
// served files, framing the page, and DNS rebinding (a name of another site
// that resolves to 127.0.0.1). Nothing may be injected: a fixture window
// logs every key. REVAZOV_EXE (REVAZOV_LAUNCH=wine for the Windows
// executable); natively REVAZOV_KEYLOG, under Wine REVAZOV_WIN32_FIXTURE.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser } from '../lib/browser.mjs';
import { startHost } from '../lib/host.mjs';
import { startKeyWatcher } from '../lib/keys.mjs';
import { controlRequest, exchange, parseReply, request } from '../lib/raw.mjs';

const rebound = 'rebind.test';

// The attacker's own site: a blank page and one that may be framed.
function startElsewhere(address) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(req.url === '/frame.html' ? '<!doctype html><p id="own">framed</p>' : '<!doctype html><title>elsewhere</title>');
  });
  return new Promise((resolve) => server.listen(0, address, () => resolve({
    origin: `http://${address}:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  })));
}

let h;
let keys;
let browser;
const sites = [];
// Every reply chromium received from the host, with its headers.
const replies = [];

before(async () => {
  keys = await startKeyWatcher();
  h = await startHost();
  sites.push(await startElsewhere('127.0.0.1'), await startElsewhere('127.0.0.2'));
  browser = await launchBrowser({ extraArgs: [`--host-resolver-rules=MAP ${rebound} 127.0.0.1`] });
  browser.context.on('response', async (r) => {
    const url = new URL(r.url());
    if (url.port !== String(h.port)) return;
    // A blocked frame's reply has no headers to show.
    const headers = { ...r.headers(), ...(await r.allHeaders().catch(() => ({}))) };
    replies.push({ url: r.url(), method: r.request().method(), status: r.status(), headers });
  });
});

after(async () => {
  await browser?.close();
  for (const s of sites) await s.close();
  await h?.stop();
  await keys?.stop();
});

async function pageAt(origin) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(10_000);
  await page.goto(`${origin}/`);
  return page;
}

for (const [name, index] of [['another port of 127.0.0.1', 0], ['127.0.0.2', 1]]) {
  test(`a page on ${name} cannot control the host, even knowing the token`, async () => {
    const page = await pageAt(sites[index].origin);
    try {
      const outcomes = await page.evaluate(async ({ target, token }) => {
        const tried = {};
        const attempt = async (label, run) => {
          try {
            tried[label] = await run();
          } catch (e) {
            tried[label] = `refused: ${e.name}`;
          }
        };
        for (const word of ['play', 'exit']) {
          // The page's own request: the custom header makes it preflighted.
          await attempt(`preflighted ${word}`, async () => (await fetch(`${target}/control`, {
            method: 'POST', headers: { 'X-Revazov-Session': token, 'Content-Type': 'text/plain' }, body: word,
          })).status);
          // A simple request needs no preflight; its reply is opaque.
          await attempt(`text/plain ${word}`, async () => (await fetch(`${target}/control`, {
            method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: word,
          })).type);
        }
        return tried;
      }, { target: h.origin, token: h.token });
      assert.deepEqual(outcomes, {
        'preflighted play': 'refused: TypeError',
        'text/plain play': 'opaque',
        'preflighted exit': 'refused: TypeError',
        'text/plain exit': 'opaque',
      });

      // A form posted into the page itself: the browser shows the refusal.
      const [navigation] = await Promise.all([
        page.waitForNavigation(),
        page.evaluate(({ target }) => {
          const form = document.createElement('form');
          form.method = 'POST';
          form.action = `${target}/control`;
          form.enctype = 'text/plain';
          const field = document.createElement('input');
          field.name = 'pla';
          field.value = 'y';
          form.append(field);
          document.body.append(form);
          form.submit();
        }, { target: h.origin }),
      ]);
      assert.equal(navigation.status(), 403);
      assert.equal(await navigation.text(), 'denied\n');

      const posts = replies.filter((r) => r.method === 'POST' && r.url === `${h.origin}/control`);
      assert.ok(posts.length >= 3, JSON.stringify(posts));
      for (const p of posts) assert.equal(p.status, 403);
      await sleep(1000);
      assert.deepEqual(keys.take(), [], 'no key injected');
      assert.equal(h.proc.exitCode, null, 'the host still runs');
    } finally {
      await page.close();
    }
  });

  test(`a page on ${name} can neither read the served files nor frame the page`, async () => {
    const page = await pageAt(sites[index].origin);
    try {
      const reads = await page.evaluate(async ({ target }) => {
        const tried = {};
        const attempt = async (label, run) => {
          try {
            tried[label] = await run();
          } catch (e) {
            tried[label] = `refused: ${e.name}`;
          }
        };
        await attempt('fetch /app.mjs', async () => (await fetch(`${target}/app.mjs`)).text());
        await attempt('fetch / without CORS', async () => {
          const r = await fetch(`${target}/`, { mode: 'no-cors' });
          return `${r.type} ${r.status} ${JSON.stringify(await r.text())}`;
        });
        await attempt('import /pose.mjs', async () => Object.keys(await import(`${target}/pose.mjs`)).join());
        await attempt('pixels of /wordmark.png', async () => {
          const img = new Image();
          img.src = `${target}/wordmark.png`;
          await img.decode();
          const canvas = document.createElement('canvas');
          canvas.getContext('2d').drawImage(img, 0, 0);
          return canvas.getContext('2d').getImageData(0, 0, 1, 1).data.join();
        });
        return tried;
      }, { target: h.origin });
      assert.deepEqual(reads, {
        'fetch /app.mjs': 'refused: TypeError',
        'fetch / without CORS': 'opaque 0 ""',
        'import /pose.mjs': 'refused: TypeError',
        'pixels of /wordmark.png': 'refused: SecurityError',
      });

      // Its own page frames; the host's does not.
      await page.evaluate(({ own, target }) => Promise.all([own, target].map((src) => new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.src = src;
        frame.onload = resolve;
        document.body.append(frame);
      }))), { own: `${sites[index].origin}/frame.html`, target: `${h.origin}/` });
      const frames = page.frames().filter((f) => f !== page.mainFrame());
      assert.equal(frames.length, 2);
      const own = frames.find((f) => f.url().endsWith('/frame.html'));
      assert.equal(await own.locator('#own').textContent(), 'framed');
      const host = frames.find((f) => f !== own);
      assert.notEqual(host.url(), `${h.origin}/`, 'the host page was framed');
      assert.equal(await host.locator('#start').count(), 0);
    } finally {
      await page.close();
    }
  });
}

test('a name of another site that resolves to 127.0.0.1 gets 404 for everything', async () => {
  const page = await browser.context.newPage();
  try {
    const origin = `http://${rebound}:${h.port}`;
    const response = await page.goto(`${origin}/`);
    assert.equal(response.status(), 404);
    assert.equal(await response.text(), '404 page not found\n');
    // Same-origin now, as far as the browser knows: still refused.
    const statuses = await page.evaluate(async ({ token }) => Promise.all([
      fetch('/alive').then((r) => r.status),
      fetch('/app.mjs').then((r) => r.status),
      fetch('/control', { method: 'POST', headers: { 'X-Revazov-Session': token }, body: 'play' }).then((r) => r.status),
    ]), { token: h.token });
    assert.deepEqual(statuses, [404, 404, 404]);
    await sleep(1000);
    assert.deepEqual(keys.take(), [], 'no key injected');
  } finally {
    await page.close();
  }
});

test('no reply ever carries an Access-Control-Allow-* header', async () => {
  // The browser's own, from the tests above, and preflights asked by hand.
  for (const origin of sites.map((s) => s.origin)) {
    for (const method of ['OPTIONS', 'GET', 'POST']) {
      const r = parseReply((await exchange(h.port, request(h.host, {
        method, path: method === 'GET' ? '/' : '/control', body: method === 'POST' ? 'play' : undefined,
        headers: {
          Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'x-revazov-session',
          'X-Revazov-Session': h.token,
        },
      }))).text);
      assert.equal(r.status, method === 'GET' ? 200 : 403, `${method} from ${origin}`);
      replies.push({ url: `raw ${method} from ${origin}`, headers: Object.fromEntries(r.headers.map(([n, v]) => [n.toLowerCase(), v])) });
    }
  }
  assert.ok(replies.filter((r) => Object.keys(r.headers).length > 0).length >= 10, `${replies.length} replies seen`);
  for (const r of replies) {
    assert.deepEqual(Object.keys(r.headers).filter((n) => n.startsWith('access-control-allow')), [], r.url);
  }
});

test('the page\'s own origin still controls the host: the key watcher sees what is injected', async () => {
  const r = await exchange(h.port, controlRequest(h.host, 'play', { token: h.token }));
  assert.equal(parseReply(r.text).status, 204);
  assert.deepEqual(await keys.next(2), keys.play);
});
