// The real desk program (varnet-desk --connect) at one desk, in a tmux session of its own: the
// test types at it as a worker would and reads its screen.
import { execFileSync } from 'node:child_process';

export class TerminalDesk {
  constructor(desk, port, address, user) {
    this.socket = `varnet-console-test-${process.pid}-${address}`;
    this.command = `env ASAN_OPTIONS=detect_leaks=0 LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm ${desk} ` +
      `--connect 127.0.0.1:${port} --address ${address} --user ${user}; echo EXIT=$?; sleep 60`;
  }
  tmux(...args) {
    return execFileSync('tmux', ['-u', '-L', this.socket, ...args], { encoding: 'utf8' });
  }
  start() {
    this.tmux('new-session', '-d', '-x', '160', '-y', '40', this.command);
  }
  type(text) {
    this.tmux('send-keys', '-l', text);
    this.tmux('send-keys', 'Enter');
  }
  screen() {
    return this.tmux('capture-pane', '-p');
  }
  // Waits until the screen matches pattern; throws with the screen after timeoutMs.
  async waitFor(pattern, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const shown = this.screen();
      if (pattern.test(shown)) return shown;
      if (Date.now() > end) throw new Error(`the desk's screen shows no ${pattern}:\n${shown}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  stop() {
    try { this.tmux('kill-server'); } catch { /* already gone */ }
  }
}
