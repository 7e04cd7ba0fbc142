// A desk host speaking the queue protocol over one TCP connection: 4-byte big-endian length
// frames, every text led by the routing field of the desk it belongs to. Several desks may share
// the connection (as the library's callers do), so that their commands reach the server in the
// order they are sent.
import net from 'node:net';

export class DeskConnection {
  constructor(port) {
    this.port = port;
    this.received = [];  // {address, text}
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
  }
  connect() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, '127.0.0.1', resolve);
      this.socket.once('error', reject);
      this.socket.on('data', (chunk) => this.onData(chunk));
    });
  }
  close() { this.socket?.destroy(); }
  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 4) {
      const length = this.buffer.readUInt32BE(0);
      if (this.buffer.length < 4 + length) break;
      const text = this.buffer.subarray(4, 4 + length).toString('utf8');
      this.buffer = this.buffer.subarray(4 + length);
      const match = text.match(/^\/CallerAddr (\S*) /);
      this.received.push({ address: match ? match[1] : '', text });
    }
    for (const waiter of [...this.waiters]) waiter();
  }
  send(address, command) {
    const body = Buffer.from(`/CallerAddr ${address} ${command}`, 'utf8');
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    this.socket.write(Buffer.concat([head, body]));
  }
  // The first text received after mark for address whose /Data is kind.
  waitFor(address, kind, mark = 0, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = mark; i < this.received.length; ++i) {
          const { address: a, text } = this.received[i];
          if (a === address && (text.includes(`/Data ${kind}/`) || text.includes(`/Data ${kind} `) || text.endsWith(`/Data ${kind}`))) {
            this.waiters = this.waiters.filter((w) => w !== check);
            clearTimeout(timer);
            resolve(text);
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`no ${kind} for ${address} within ${timeoutMs} ms; got:\n` +
          this.received.slice(mark).map((r) => r.text).join('\n')));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }
  mark() { return this.received.length; }
  async login(address, user, password) {
    const mark = this.mark();
    this.send(address, `/Cmd Login /UserId ${user} /Password ${password}/CallerStyle Doctor /end`);
    await this.waitFor(address, 'Login', mark);
  }
  async addClient(queueId, name, address = 'T01') {
    const mark = this.mark();
    this.send(address, `/Cmd AddClient /QueueId ${queueId} /Name ${name.replace(/\//g, '//')}`);
    const text = await this.waitFor(address, 'Ticket', mark);
    return value(text, 'QClientId');
  }
}

// The value of a field of a text (the protocol's escapes undone).
export function value(text, key) {
  const at = text.indexOf(`/${key} `);
  if (at < 0) return '';
  let out = '';
  for (let i = at + key.length + 2; i < text.length; ++i) {
    if (text[i] === '/') {
      if (text[i + 1] === '/') { out += '/'; ++i; continue; }
      break;
    }
    out += text[i];
  }
  return out.trim().replace(/#\(20\)/g, ' ');
}
