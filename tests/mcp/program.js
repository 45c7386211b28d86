// The program as a person starts it with MCP configured: a child in a clean environment
// with its own configuration directory, its console fed through a pipe held open.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  Client as ClientV2,
  StreamableHTTPClientTransport as StreamableHTTPClientTransportV2,
} from '@modelcontextprotocol/client';

// Resolves with what `ready` returns once it is truthy, or rejects with `what` after `ms`.
export async function within(ms, what, ready, pause = 20) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await ready();
    if (value) return value;
    if (Date.now() >= until) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// A port nothing listens on at the moment of asking.
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export class Program {
  // settings: extra "path = value" entries of the settings file; exe: another copy of the
  // program to start.
  // environment: extra variables of the program's environment.
  constructor(settings = {}, { exe = process.env.TAVRIN_CONSOLE, environment = {} } = {}) {
    if (!exe) throw new Error('TAVRIN_CONSOLE names no program to test');
    this.dir = mkdtempSync(join(tmpdir(), 'mcp-peer-'));
    this.token = randomBytes(32).toString('hex');
    const tokenFile = join(this.dir, 'token');
    writeFileSync(tokenFile, this.token + '\n', { mode: 0o600 });
    this.tokenFile = tokenFile;
    this.home = join(this.dir, 'home');
    const config = join(this.dir, 'config');
    mkdirSync(join(config, 'tavrin-console'), { recursive: true });
    mkdirSync(join(this.dir, 'home'));
    const entries = {
      'mcp/enabled': '1',
      'mcp/port': '0',
      'mcp/token-file': tokenFile,
      // Transcript lines would land between the values the console is asked for.
      'mcp/transcript/show': '0',
      ...settings,
    };
    const text = Object.entries(entries).map(([path, value]) => `${path} = ${value}\n`).join('');
    writeFileSync(join(config, 'tavrin-console', 'settings'), text);
    this.out = '';
    this.err = '';
    this.marks = 0;
    // A sanitizer build's suppressions reach the program as they reach every other test.
    const sanitizers = Object.fromEntries(
      Object.entries(process.env).filter(([name]) => /^(A|T|UB|L)SAN_OPTIONS$/.test(name)));
    this.child = spawn(exe, [], {
      env: { PATH: '/usr/bin:/bin', HOME: join(this.dir, 'home'), XDG_CONFIG_HOME: config, ...sanitizers, ...environment },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      // A program that cannot be started says so in the error output the tests report.
      this.child.on('error', (error) => {
        this.err += `${error}\n`;
        resolve({ code: null, signal: null, error: String(error) });
      });
    });
    this.child.stdout.setEncoding('utf8').on('data', (text) => (this.out += text));
    this.child.stderr.setEncoding('utf8').on('data', (text) => (this.err += text));
  }

  send(line) {
    this.child.stdin.write(line + '\n');
  }

  // What a console command printed: the output up to a mark the console is asked to
  // show after it, in the same output and so in order.
  async command(line, ms = 10000) {
    const mark = `mcp-peer-mark-${++this.marks}`;
    const from = this.out.length;
    this.send(line);
    this.send(`write /tty/0/mark ${mark}`);
    this.send('cat /tty/0/mark');
    const at = await within(ms, `the console's answer to '${line}'`, () => {
      const found = this.out.indexOf(`${mark}\n`, from);
      return found >= 0 ? found + 1 : 0;
    }).catch((error) => {
      throw new Error(`${error.message}; its error output: ${this.err.slice(-2000)}`);
    });
    return this.out.slice(from, at - 1).replace(/\n$/, '');
  }

  async read(path) {
    return this.command(`cat ${path}`);
  }

  // The endpoint the init script published, once the start has an outcome.
  async endpoint(ms = 20000) {
    const state = await within(ms, 'the MCP start at /startup/mcp/state', async () => {
      const text = (await this.read('/startup/mcp/state')).trim();
      return text === 'running' || text === 'failed' || text === 'disabled' ? text : null;
    }, 100);
    if (state !== 'running') {
      const error = await this.read('/startup/mcp/error');
      throw new Error(`the MCP start ended ${state}: ${error}`);
    }
    const endpoint = (await this.read('/startup/mcp/endpoint')).trim();
    if (!/^http:\/\/127\.0\.0\.1:\d+\/mcp$/.test(endpoint)) throw new Error(`no endpoint published: '${endpoint}'`);
    return endpoint;
  }

  // Ends the program by closing its input; killed if it does not end within the bound.
  async stop(ms = 20000) {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), ms);
    const ended = await this.exited;
    clearTimeout(timer);
    rmSync(this.dir, { recursive: true, force: true });
    return ended;
  }
}

// Every request of a peer test's client is bounded.
export const request = { timeout: 15000 };

// A peer test's agent: the program with its settings, and an SDK client on its endpoint
// with the program's token. end() closes both and expects the program to end with 0, also
// after a start that failed half way.
export class Agent {
  constructor(settings, name) {
    this.settings = settings;
    this.name = name;
  }

  async start() {
    this.program = new Program(this.settings);
    const endpoint = await this.program.endpoint();
    const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
      requestInit: { headers: { Authorization: `Bearer ${this.program.token}` } },
    });
    this.client = new Client({ name: this.name, version: '1.0.0' });
    await this.client.connect(transport, request);
  }

  async end() {
    if (this.client) await this.client.close().catch(() => {});
    if (this.program) {
      const ended = await this.program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${this.program.err}`);
    }
  }

  // A tool's structured answer; an error answer fails the test.
  async call(name, args) {
    const result = await this.client.callTool({ name, arguments: args }, undefined, request);
    assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return result.structuredContent;
  }
}

// The two generations of the SDK's client as peers: the same connection and calls, each in
// its own API. v2 takes options for its version negotiation ('legacy', the default, or
// 'auto', which probes with server/discover first); either takes the fetch its transport uses.
export const peers = {
  v1: {
    name: 'v1',
    async connect(endpoint, token, name, { fetch } = {}) {
      const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } }, fetch,
      });
      const client = new Client({ name, version: '1.0.0' });
      await client.connect(transport, request);
      return new Peer(client, transport, (params) => client.callTool(params, undefined, request));
    },
  },
  v2: {
    name: 'v2',
    async connect(endpoint, token, name, { mode = 'legacy', fetch } = {}) {
      const transport = new StreamableHTTPClientTransportV2(new URL(endpoint), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } }, fetch,
      });
      const client = new ClientV2({ name, version: '1.0.0' }, { versionNegotiation: { mode } });
      await client.connect(transport, request);
      return new Peer(client, transport, (params) => client.callTool(params, request));
    },
  },
};

class Peer {
  constructor(client, transport, callTool) {
    this.client = client;
    this.transport = transport;
    this.callTool = callTool;
  }

  get sessionId() {
    return this.transport.sessionId;
  }

  // A tool's whole answer, an error answer included.
  answer(name, args = {}) {
    return this.callTool({ name, arguments: args });
  }

  // A tool's structured answer; an error answer fails the test.
  async call(name, args = {}) {
    const result = await this.answer(name, args);
    assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return result.structuredContent;
  }

  listTools() {
    return this.client.listTools(undefined, request);
  }

  // Ends the session as a client that says goodbye does: DELETE, then close.
  async end() {
    await this.transport.terminateSession().catch(() => {});
    await this.client.close().catch(() => {});
  }
}
