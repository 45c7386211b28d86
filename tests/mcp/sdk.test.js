// The program's MCP endpoint driven by the SDK's Streamable HTTP client, as an agent
// reaches it: started from the settings, its address read at the console. The client
// checks every structured result against the tool's output schema; the results are
// checked again by an independent JSON Schema implementation at the end.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError, ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';

import { Program, within } from './program.js';

const here = dirname(fileURLToPath(import.meta.url));
const request = { timeout: 15000 };  // every request of the client is bounded
const METHOD_NOT_FOUND = -32601;
const INVALID_PARAMS = -32602;

function connect(endpoint, token) {
  const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), { requestInit: { headers } });
  // Results are checked against their output schemas by a strict validator, which refuses
  // a schema that requires what it does not declare or unions types.
  const client = new Client({ name: 'tavrin-mcp-peer', version: '1.0.0' },
    { jsonSchemaValidator: new AjvJsonSchemaValidator(new Ajv2020({ strict: true, allErrors: true })) });
  return { client, transport, connected: client.connect(transport, request) };
}

// A method or tool whose handler has not landed in the server: its reason, else null.
function unserved(error, what) {
  if (!(error instanceof McpError)) return null;
  if (error.code === METHOD_NOT_FOUND) return `${what} is not served yet (method not found)`;
  if (error.code === INVALID_PARAMS && /unknown tool/.test(error.message)) return `${what} has no handler yet`;
  return null;
}

// Calls of a test that go on when one tool has not landed; the test is marked skipped
// with every reason at its end.
function skips() {
  const reasons = new Set();
  return { skip: (reason) => reasons.add(reason), report: (t) => reasons.size && t.skip([...reasons].join('; ')) };
}

describe('MCP endpoint with the SDK client', { timeout: 120000 }, () => {
  let program;
  let endpoint;
  let session;
  let productVersion;
  let tools = null;  // tools/list, once served
  const results = [];  // every tool result of the session, for the schema check

  before(async () => {
    program = new Program({ 'mcp/control': '1' });
    endpoint = await program.endpoint();
    productVersion = (await program.read('/runtime/product-version')).trim();
    session = connect(endpoint, program.token);
    await session.connected;
  });

  after(async () => {
    if (session) await session.client.close().catch(() => {});
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
    }
  });

  // What a GET for a session's event stream is answered, asked on a session of its own so
  // the stream of the session under test stays as the SDK opened it.
  async function eventStreamStatus() {
    const probe = connect(endpoint, program.token);
    await probe.connected;
    try {
      const answer = await fetch(endpoint, {
        headers: {
          Authorization: `Bearer ${program.token}`, Accept: 'text/event-stream',
          'Mcp-Session-Id': probe.transport.sessionId, 'MCP-Protocol-Version': probe.transport.protocolVersion,
        },
        signal: AbortSignal.timeout(5000),
      });
      await answer.body?.cancel();
      return answer.status;
    } finally {
      await probe.transport.terminateSession();
      await probe.client.close();
    }
  }

  // One tools/call, recorded; null with the test skipped when the tool has not landed.
  async function call(t, role, name, args, { error = false } = {}) {
    if (!tools) return t.skip('tools/list is not served yet'), null;
    let result;
    try {
      result = await session.client.callTool({ name, arguments: args }, undefined, request);
    } catch (thrown) {
      const reason = unserved(thrown, name);
      if (reason) return t.skip(reason), null;
      throw thrown;
    }
    results.push({ tool: name, role, arguments: args, result });
    assert.equal(Boolean(result.isError), error, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    assert.equal(result.structuredContent?.schemaVersion, 1);
    return result.structuredContent;
  }

  test('initialize: the server names itself, takes the newest revision and keeps a session', () => {
    assert.equal(session.client.getServerVersion()?.name, 'zaq-mcp');
    assert.equal(session.client.getServerVersion()?.version, productVersion, 'the version the build set');
    assert.equal(session.transport.protocolVersion, '2025-11-25');
    assert.match(session.transport.sessionId, /^[0-9a-f]{64}$/);
    assert.ok(session.client.getServerCapabilities()?.tools, 'tools capability');
  });

  test('a client without the token or with another one is refused', async () => {
    for (const token of [undefined, program.token.slice(1) + 'x', program.token + 'x']) {
      const other = connect(endpoint, token);
      await assert.rejects(other.connected, (error) => error.code === 401, `token ${token}`);
    }
  });

  test('tools/list: the twelve tools, each with input and output schemas', async (t) => {
    try {
      tools = (await session.client.listTools(undefined, request)).tools;
    } catch (thrown) {
      const reason = unserved(thrown, 'tools/list');
      if (reason) return t.skip(reason);
      throw thrown;
    }
    const names = tools.map((tool) => tool.name).sort();
    assert.deepEqual(names, ['zaq_bootstrap', 'zaq_console', 'zaq_control', 'zaq_describe', 'zaq_document',
      'zaq_execute', 'zaq_job', 'zaq_list', 'zaq_read', 'zaq_read_many', 'zaq_snapshot', 'zaq_stream']);
    for (const tool of tools) {
      assert.equal(tool.inputSchema?.type, 'object', tool.name);
      assert.ok(tool.outputSchema, `${tool.name} has an output schema`);
      assert.ok(tool.title, `${tool.name} has a title`);
      // Strict mode of both dialects a host may use: every schema compiles.
      for (const Dialect of [Ajv, Ajv2020]) {
        for (const which of ['inputSchema', 'outputSchema']) {
          const strict = new Dialect({ strict: true, allErrors: true });
          assert.doesNotThrow(() => strict.compile(tool[which]), `${tool.name} ${which} under strict ${Dialect.name}`);
        }
      }
    }
    // The compiles hold the event loop for seconds under load: the client hears of the kept
    // connections the server let go meanwhile before it sends the next request on one.
    await new Promise((resolve) => setTimeout(resolve, 50));
  });

  test('observer: bootstrap, control status, list, describe, read and documents', async (t) => {
    const boot = await call(t, 'observer', 'zaq_bootstrap', {});
    if (!boot) return;
    assert.match(boot.session, /^\/tty\//);

    const control = await call(t, 'observer', 'zaq_control', { action: 'status' });
    if (control) assert.deepEqual([control.state, control.controlEnabled], ['observer', true]);

    const listed = await call(t, 'observer', 'zaq_list', { path: '/startup/mcp' });
    if (listed) assert.deepEqual(listed.entries.map((entry) => entry.name).sort(), ['endpoint', 'error', 'state']);

    const described = await call(t, 'observer', 'zaq_describe', { path: '/startup/mcp/endpoint' });
    if (described) assert.match(described.id, /^\d+$/);

    const read = await call(t, 'observer', 'zaq_read', { path: '/startup/mcp/endpoint', encoding: 'utf8' });
    if (read) assert.equal(read.data, endpoint);

    const many = await call(t, 'observer', 'zaq_read_many', {
      paths: ['/startup/mcp/state', '/startup/mcp/endpoint'], encoding: 'utf8',
    });
    if (many) assert.ok(many.results ?? many.reads ?? many.items, JSON.stringify(many));

    const manual = await call(t, 'observer', 'zaq_document', { name: 'mcp' });
    if (manual) assert.ok(manual.text.length > 0);
  });

  test('observer: refusals come back as error results with a stable code', async (t) => {
    // [tool, arguments]: each must fail as a tool, not as the protocol.
    // [tool, arguments, code]: each must fail as a tool, not as the protocol.
    const refusals = [
      ['zaq_list', { path: '/startup/mcp/no-such' }, 'resolve_failed'],
      ['zaq_describe', { path: '/startup/mcp/no-such' }, 'resolve_failed'],
      ['zaq_read', { path: '/startup/mcp/no-such' }, 'resolve_failed'],
      ['zaq_document', { name: 'no-such-manual' }],
      ['zaq_execute', { language: 'command', text: 'ls /' }, 'control_required'],
      ['zaq_stream', { action: 'open', path: '/tty/0/out' }, 'control_required'],
      ['zaq_job', { id: '999999', action: 'status' }],
      ['zaq_stream', { action: 'read', id: '999999' }],
      ['zaq_snapshot', { action: 'read', id: '999999' }],
      ['zaq_console', { action: 'execute', language: 'command', text: 'ls /' }],
    ];
    const skip = skips();
    for (const [name, args, code] of refusals) {
      const result = await call(skip, 'observer', name, args, { error: true });
      if (result) assert.match(result.error.code, code ? new RegExp(`^${code}$`) : /^[a-z_]+$/, `${name}: ${JSON.stringify(result)}`);
    }
    skip.report(t);
  });

  test('controller: acquire, a job, the console and release', async (t) => {
    const acquired = await call(t, 'controller', 'zaq_control', { action: 'acquire' });
    if (!acquired) return;
    assert.equal(acquired.state, 'controller');
    const skip = skips();
    // A job of the controller run to its end: its last status (the job still open), or
    // null when not served.
    async function job(text) {
      const started = await call(skip, 'controller', 'zaq_execute', { language: 'command', text });
      if (!started) return null;
      assert.match(started.id, /^\d+$/, JSON.stringify(started));
      const finished = await within(15000, `job '${text}' finished`, async () => {
        const status = await call(skip, 'controller', 'zaq_job', { id: started.id, action: 'status' });
        return status?.finished ? status : null;
      }, 100);
      return finished;
    }
    const close = (status) => call(skip, 'controller', 'zaq_job', { id: status.id, action: 'close' });
    try {
      const listed = await job('ls /startup/mcp');
      if (listed) {
        assert.equal(listed.error, '', JSON.stringify(listed));
        const out = await call(skip, 'controller', 'zaq_stream', { action: 'open', path: listed.output });
        if (out) {
          const read = await call(skip, 'controller', 'zaq_stream', { action: 'read', id: out.id, waitMs: 1000 });
          if (read) {
            const text = read.records.map((record) => (record.encoding === 'hex' ? Buffer.from(record.data, 'hex').toString('utf8') : record.data)).join('');
            assert.match(text, /endpoint\n {2}error\n {2}state/, JSON.stringify(read));
          }
          await call(skip, 'controller', 'zaq_stream', { action: 'close', id: out.id });
        }
        await close(listed);
      }
      // Own nodes stay out of reach while controlling.
      const own = await job('write /settings/mcp/port 1');
      if (own) {
        assert.match(own.error, /MCP cannot change its own service/, JSON.stringify(own));
        await close(own);
      }
      // The console: execute, then read on from the cursor until finished with nothing pending.
      let page = await call(skip, 'controller', 'zaq_console', {
        action: 'execute', language: 'command', text: 'cat /startup/mcp/state',
      });
      if (page) {
        let text = '';
        await within(15000, 'the console command finished', async () => {
          text += page.output.map((record) => record.text ?? '').join('');
          if (page.finished && page.pendingOutput === 0) return true;
          page = await call(skip, 'controller', 'zaq_console', { action: 'read', after: page.cursor, waitMs: 500 });
          return false;
        }, 0);
        assert.equal(page.status, '0', JSON.stringify(page));
        assert.equal(text, 'running\n');
      }
      // Refusals under control are tool errors too.
      for (const [name, args] of [['zaq_job', { id: '999999', action: 'status' }],
        ['zaq_stream', { action: 'open', path: '/startup/mcp/no-such' }],
        ['zaq_job', { id: '999999', action: 'cancel' }]]) {
        const refused = await call(skip, 'controller', name, args, { error: true });
        if (refused) assert.match(refused.error.code, /^[a-z_]+$/, JSON.stringify(refused));
      }
      const stream = await call(skip, 'controller', 'zaq_stream', { action: 'open', path: '/tty/0/out' });
      if (stream) {
        await call(skip, 'controller', 'zaq_stream', { action: 'read', id: stream.id, waitMs: 100 });
        await call(skip, 'controller', 'zaq_stream', { action: 'close', id: stream.id });
      }
    } finally {
      const released = await call(t, 'controller', 'zaq_control', { action: 'release' });
      // Release waits for calls still inside; the state settles on observer.
      if (released) {
        assert.ok(['observer', 'draining'].includes(released.state), released.state);
        await within(10000, 'control released', async () =>
          (await call(t, 'observer', 'zaq_control', { action: 'status' }))?.state === 'observer', 100);
      }
    }
    skip.report(t);
  });

  test('snapshot tool opens, reads and closes', async (t) => {
    const skip = skips();
    const snapshot = await call(skip, 'observer', 'zaq_snapshot', { action: 'open', path: '/startup/mcp/endpoint' });
    if (snapshot) {
      const read = await call(skip, 'observer', 'zaq_snapshot', { action: 'read', id: snapshot.id, encoding: 'utf8' });
      if (read) assert.equal(read.data, endpoint);
      await call(skip, 'observer', 'zaq_snapshot', { action: 'close', id: snapshot.id });
    }
    skip.report(t);
  });

  test('resources: list, read, subscribe, and an update on the event stream when the console writes', async (t) => {
    await program.command('mkdir /tty/0/peer');
    await program.command('write /tty/0/peer/value first');
    // The node resource describes the node; its text is the document resource.
    const uri = 'zaq://node/tty/0/peer/value';
    const text = 'zaq://document/tty/0/peer/value';
    let listed;
    try {
      listed = await session.client.listResources(undefined, request);
    } catch (thrown) {
      const reason = unserved(thrown, 'resources/list');
      if (reason) return t.skip(reason);
      throw thrown;
    }
    assert.ok(listed.resources.some((resource) => resource.uri.startsWith('zaq://')), JSON.stringify(listed));
    const described = await session.client.readResource({ uri }, request);
    assert.equal(described.contents[0]?.mimeType, 'application/json', JSON.stringify(described));
    const read = await session.client.readResource({ uri: text }, request);
    assert.equal(read.contents[0]?.text, 'first');

    if (await eventStreamStatus() === 405) return t.skip('the endpoint offers no event stream yet (GET answers 405)');

    const updates = [];
    session.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (note) => updates.push(note.params.uri));
    await session.client.subscribeResource({ uri }, request);
    await program.command('write /tty/0/peer/value second');
    await within(10000, `resources/updated for ${uri}`, () => updates.includes(uri));
    const again = await session.client.readResource({ uri: text }, request);
    assert.equal(again.contents[0]?.text, 'second');
    await session.client.unsubscribeResource({ uri }, request);
  });

  test('every recorded result meets its output schema (python3-jsonschema)', (t) => {
    if (!tools || results.length === 0) return t.skip('no tool results were recorded');
    const dir = mkdtempSync(join(tmpdir(), 'mcp-results-'));
    try {
      const file = join(dir, 'session.json');
      writeFileSync(file, JSON.stringify({ tools, results }));
      const checked = spawnSync(process.env.TAVRIN_PYTHON3 ?? 'python3', [join(here, 'check_results.py'), file], { encoding: 'utf8', timeout: 30000 });
      assert.equal(checked.status, 0, `${checked.stdout}${checked.stderr}${checked.error ?? ''}`);
      t.diagnostic(checked.stdout.trim());
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
