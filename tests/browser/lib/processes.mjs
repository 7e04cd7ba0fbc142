// The real programs a test runs: the queue server and the board host, started and stopped by
// the test, each told its address by what it prints once it listens.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import os from 'node:os';

export function requireFile(file, what) {
  if (!file || !fs.existsSync(file)) {
    throw new Error(`${what} not found at '${file}'`);
  }
  return file;
}

// Waits for a line of the program's stdout that matches pattern; resolves with the match.
function waitForLine(child, pattern, timeoutMs, label) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${label} printed no '${pattern}' in ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        child.stdout.off('data', onData);
        resolve(match);
      }
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${label} ended (${code}) before '${pattern}':\n${seen}`));
    });
  });
}

export class Program {
  constructor(label, file, args, env = {}) {
    this.label = label;
    this.file = file;
    this.args = args;
    this.env = env;
    this.log = '';
  }
  async start(pattern, timeoutMs = 15000) {
    this.child = spawn(this.file, this.args, {
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stderr.on('data', (d) => { this.log += d.toString(); });
    this.child.stdout.on('data', (d) => { this.log += d.toString(); });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      return await waitForLine(this.child, pattern, timeoutMs, this.label);
    } catch (e) {
      throw new Error(e.message + '\n' + this.log);
    }
  }
  async stop(signal = 'SIGTERM') {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill(signal);
    await this.exited;
  }
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'varnet-browser-'));
}

export function hashPassword(qserver, password) {
  return execFileSync(qserver, ['--hash-password'], { input: password + '\n' }).toString().trim();
}

// A loopback TCP port nobody listens on now: for a program started on it later, or for a peer
// that must find it closed.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}
