// A headless Wayland desktop for the tests: weston with XWayland, as a
// Wayland session gives its X11 programs. Resolves { display,
// waylandDisplay, stop() }: display is XWayland's, started by weston when
// the first X client connects.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export async function startWeston() {
  const runtime = mkdtempSync(join(tmpdir(), 'revazov-weston-'));
  const log = join(runtime, 'weston.log');
  const socket = 'revazov-wayland';
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  delete env.WAYLAND_DISPLAY;
  delete env.DISPLAY;
  const proc = spawn('weston', ['--backend=headless-backend.so', '--xwayland', `--socket=${socket}`, '--idle-time=0',
    `--log=${log}`], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
    rmSync(runtime, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15_000;
  for (;;) {
    let text = '';
    try { text = readFileSync(log, 'utf8'); } catch { /* not yet written */ }
    const m = /xserver listening on display (:\d+)/.exec(text);
    if (m) return { display: m[1], waylandDisplay: socket, stop };
    if (proc.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(`weston with XWayland did not start: ${text}`);
    }
    await sleep(20);
  }
}
