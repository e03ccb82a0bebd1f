// An X server with two screens side by side, as a laptop with a projector
// beside it: Xorg on its dummy video driver, whose outputs RandR can switch
// on. Xvfb cannot stand in: it has one RandR output per screen, toolkits
// ignore monitors made with `xrandr --setmonitor` that have no output of
// their own, and under +xinerama its screens all lie at 0,0.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run } from './x11-desktop.mjs';

const xorg = process.env.REVAZOV_XORG ?? '/usr/lib/xorg/Xorg';

// The two screens, left to right.
export const screens = [{ x: 0, y: 0, width: 1280, height: 720 }, { x: 1280, y: 0, width: 1280, height: 720 }];
const outputs = ['DUMMY0', 'DUMMY1'];
const mode = '1280x720';

// No input devices of its own: XTest's virtual devices are all the tests use.
const config = `Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "${mode}" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 720
    Modes "${mode}"
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
`;

async function xrandr(display, args) {
  const r = await run('xrandr', args, { DISPLAY: display });
  if (r.code !== 0) throw new Error(`xrandr ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// Resolves { display, stop() } once both screens are on.
export async function startTwoScreens() {
  const dir = mkdtempSync(join(tmpdir(), 'revazov-xorg-'));
  writeFileSync(join(dir, 'xorg.conf'), config);
  // The folder doubles as the only configuration folder, so nothing of the
  // machine's own X configuration is read.
  const proc = spawn(xorg, ['-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-configdir', dir,
    '-logfile', join(dir, 'xorg.log'), '-nolisten', 'tcp', '-noreset', '-novtswitch', '-sharevts'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const display = await new Promise((resolve, reject) => {
      let text = '';
      proc.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
      proc.once('error', reject);
      proc.once('exit', (code) => reject(new Error(`Xorg ended (${code}): ${errors.slice(-2000)}`)));
    });
    proc.stdio[3].destroy();
    await xrandr(display, ['--addmode', outputs[1], mode]);
    await xrandr(display, ['--output', outputs[0], '--mode', mode, '--pos', '0x0', '--primary',
      '--output', outputs[1], '--mode', mode, '--right-of', outputs[0]]);
    const monitors = await xrandr(display, ['--listmonitors']);
    if (!monitors.startsWith('Monitors: 2')) throw new Error(`not two screens: ${monitors}`);
    // Nor may a test process that ends early leave the server running.
    const ended = () => { try { proc.kill('SIGKILL'); } catch { /* already gone */ } };
    process.once('exit', ended);
    return {
      display,
      async stop() {
        process.off('exit', ended);
        await stop();
      },
    };
  } catch (e) {
    await stop();
    throw e;
  }
}
