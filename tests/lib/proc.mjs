// What a running host costs the machine, read from /proc: descriptors,
// resident memory, CPU time, and the kernel's view of its TCP connections.
// Under Wine the spawned process is the one running the exe, so the same
// figures apply (its sockets are Unix descriptors of that process).
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

export function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

export function residentKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// User plus system CPU time the process has used so far, in ms.
export function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
}

// The state of the kernel's socket for the connection local:port → peer:port
// (as seen from the side that owns `local`), e.g. "ESTABLISHED", or undefined
// once the kernel has forgotten it.
const tcpStates = {
  '01': 'ESTABLISHED', '02': 'SYN_SENT', '03': 'SYN_RECV', '04': 'FIN_WAIT1', '05': 'FIN_WAIT2', '06': 'TIME_WAIT',
  '07': 'CLOSE', '08': 'CLOSE_WAIT', '09': 'LAST_ACK', '0A': 'LISTEN', '0B': 'CLOSING',
};
export function tcpState(localPort, peerPort) {
  const hex = (p) => p.toString(16).toUpperCase().padStart(4, '0');
  const local = `0100007F:${hex(localPort)}`;
  const peer = `0100007F:${hex(peerPort)}`;
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[2] === peer) return tcpStates[f[3]] ?? f[3];
  }
  return undefined;
}

// Lines a sanitizer (or glibc) writes when it finds a fault; none may appear.
export function sanitizerReports(stderr) {
  return stderr.split('\n').filter((l) => /ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:|SUMMARY: |\*\*\* .* \*\*\*/.test(l));
}

// Every live chromium process started by this one (at any depth), and the
// CPU seconds each has used so far.
export function chromiumCpu(root = process.pid) {
  const seconds = new Map();
  const visit = (pid) => {
    let children = [];
    try {
      children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {
      return;
    }
    for (const child of children) {
      try {
        if (/chrom/.test(readlinkSync(`/proc/${child}/exe`))) seconds.set(child, cpuMs(child) / 1000);
      } catch {
        // ended meanwhile
      }
      visit(child);
    }
  };
  visit(root);
  return seconds;
}

// CPU seconds spent between two samples of chromiumCpu(); a process that
// appeared in between counts from zero, one that ended is lost (chromium
// keeps its own alive).
export function cpuBetween(before, after) {
  let total = 0;
  for (const [pid, s] of after) total += s - (before.get(pid) ?? 0);
  return total;
}
