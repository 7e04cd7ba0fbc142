// A clinic for the browser tests: a queue server and board hosts of this build, each started
// from a configuration written into the test's folder, each told its address by what it prints
// once it listens.
import fs from 'node:fs';
import path from 'node:path';

import { Program } from './processes.mjs';

// The queue server with config (written to <name>.json, its database <name>.db), on port (0: a
// free one; a server restarted keeps its port), with extra options (e.g. --http 127.0.0.1:0);
// resolves with the program and its port.
export async function startServer(qserver, dir, name, config, port = 0, extra = []) {
  fs.writeFileSync(path.join(dir, name + '.json'), JSON.stringify(config));
  const server = new Program('varnet-qserver ' + name, qserver, ['--config', path.join(dir, name + '.json'),
    '--listen', `127.0.0.1:${port}`, '--db', path.join(dir, name + '.db'), ...extra]);
  const match = await server.start(/listening on [\d.]+:(\d+)/);
  return { program: server, port: Number(match[1]) };
}

// A board host with config (written to <name>.json) on the loopback port (0: a free one), with
// env for the secrets it reads from the environment; resolves with the program, the address its
// pages are served at and its port.
export async function startBoard(boardProgram, dir, name, config, env = {}, port = 0) {
  fs.writeFileSync(path.join(dir, name + '.json'), JSON.stringify(config));
  const board = new Program('varnet-board ' + name, boardProgram,
    ['--config', path.join(dir, name + '.json'), '--bind', `127.0.0.1:${port}`], env);
  const match = await board.start(/board (http:\/\/[\d.]+:(\d+))\/board\//);
  return { program: board, url: match[1], port: Number(match[2]) };
}
