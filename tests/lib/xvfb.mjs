// A headless X server for the tests: Xvfb picks a free display itself.
import { spawn } from 'node:child_process';

export async function startXvfb({ screen = '1280x1024x24' } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        proc.stdio[3].destroy();
        resolve(`:${text.trim()}`);
      }
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
  // Neither the server nor its pipes may keep a finished test process alive.
  proc.removeAllListeners('exit');
  proc.stderr.destroy();
  proc.unref();
  return {
    display,
    pid: proc.pid,
    async stop() {
      if (proc.exitCode !== null) return;
      const ended = new Promise((r) => proc.once('exit', r));
      proc.ref();  // or the wait could let the event loop run dry
      proc.kill('SIGTERM');
      await ended;
    },
  };
}

let shared;
// One Xvfb per test process, stopped when the process ends.
export async function sharedXvfb() {
  if (!shared) {
    shared = startXvfb();
    const x = await shared;
    process.once('exit', () => {
      try { process.kill(x.pid); } catch { /* already gone */ }
    });
  }
  return shared;
}
