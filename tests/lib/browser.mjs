// Starts Debian's chromium (found on PATH, or REVAZOV_CHROMIUM) through
// playwright-core; never a downloaded browser.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  if (process.env.REVAZOV_CHROMIUM) return process.env.REVAZOV_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH (install Debian\'s chromium, or set REVAZOV_CHROMIUM)');
}

// Flags that keep the browser off the network it does not have, and give
// WebGL through software GL, which the hand-tracking library needs.
export const quietFlags = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-quic', '--no-first-run', '--disable-gpu', '--enable-unsafe-swiftshader',
];

// extraArgs: e.g. the fake-camera flags. Returns { browser, context, close }.
export async function launchBrowser({ extraArgs = [], headless = true, contextOptions = {} } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'revazov-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless,
    args: [...quietFlags, ...extraArgs],
    ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
