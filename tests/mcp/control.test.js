// Control a person keeps, with the program's console fed through a pipe, with both
// generations of the SDK's client: an agent killed while holding control loses it within
// 10 s, a second agent is told when control frees, and the console's lines meanwhile are
// refused with the way back; "control take" takes it back, after which that session's
// acquire is refused until "control grant".
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Program, peers, within } from './program.js';

const here = dirname(fileURLToPath(import.meta.url));
const request = { timeout: 15000 };

// An agent in a process of its own, so that killing it closes its connections as a crash
// does; each generation of the client in its own API.
const agentScripts = {
  v1: `
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
const [endpoint, token] = process.argv.slice(1);
const transport = new StreamableHTTPClientTransport(new URL(endpoint), { requestInit: { headers: { Authorization: 'Bearer ' + token } } });
const client = new Client({ name: 'doomed-agent', version: '1.0.0' });
await client.connect(transport, { timeout: 15000 });
const acquired = await client.callTool({ name: 'zaq_control', arguments: { action: 'acquire' } }, undefined, { timeout: 15000 });
console.log(JSON.stringify(acquired.structuredContent));
setInterval(() => {}, 1000);
`,
  v2: `
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
const [endpoint, token] = process.argv.slice(1);
const transport = new StreamableHTTPClientTransport(new URL(endpoint), { requestInit: { headers: { Authorization: 'Bearer ' + token } } });
const client = new Client({ name: 'doomed-agent', version: '1.0.0' });
await client.connect(transport, { timeout: 15000 });
const acquired = await client.callTool({ name: 'zaq_control', arguments: { action: 'acquire' } }, { timeout: 15000 });
console.log(JSON.stringify(acquired.structuredContent));
setInterval(() => {}, 1000);
`,
};

async function connect(endpoint, token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'tavrin-control-peer', version: '1.0.0' });
  await client.connect(transport, request);
  return { client, transport };
}

describe('control a person keeps', { timeout: 180000 }, () => {
  let program;
  let endpoint;

  before(async () => {
    program = new Program({ 'mcp/control': '1', 'mcp/transcript/show': '0' });
    endpoint = await program.endpoint();
  });

  after(async () => {
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
    }
  });

  const control = (session, action) =>
    session.client.callTool({ name: 'zaq_control', arguments: { action } }, undefined, request);

  for (const peer of Object.values(peers)) {
    test(`${peer.name}: an agent killed while in control loses it within 10 s and the console runs lines again`,
      async (t) => {
        const agent = spawn(process.execPath, ['--input-type=module', '-e', agentScripts[peer.name], endpoint,
          program.token], { cwd: here, stdio: ['ignore', 'pipe', 'pipe'] });
        let said = '';
        agent.stdout.on('data', (text) => (said += text));
        agent.stderr.on('data', (text) => (said += text));
        const ended = new Promise((resolve) => agent.on('exit', resolve));
        const other = await peer.connect(endpoint, program.token, 'second-agent');
        try {
          await within(20000, 'the agent acquired control', () => said.includes('"state":"controller"'), 50)
            .catch((error) => { throw new Error(`${error.message}: ${said}`); });
          await within(5000, 'the console said the agent has control', () => program.out.includes('has control'));
          // Another agent is told that a retry can succeed, and when.
          const refused = await other.answer('zaq_control', { action: 'acquire' });
          assert.equal(refused.isError, true, JSON.stringify(refused));
          const error = refused.structuredContent.error;
          assert.equal(error.retryable, true, JSON.stringify(error));
          assert.equal(error.code, 'control_held');
          assert.ok(error.retryAfterMs > 0 && error.retryAfterMs <= 10000, JSON.stringify(error));
          assert.match(error.message, /frees when \/tty\/\S+ releases it, or within 10 s/);
          // The person's line meanwhile is refused with the way back.
          const from = program.out.length;
          program.send('cat /startup/mcp/state');
          await within(5000, 'the console refused the line', () =>
            program.out.slice(from).includes('so this line did not run — Ctrl+C takes control back'));
        } finally {
          agent.kill('SIGKILL');
          await ended;
        }
        const killed = Date.now();
        const from = program.out.length;
        await within(10000, 'the console ran a line again within 10 s of the kill', async () =>
          (await program.command('cat /startup/mcp/state', 1000).catch(() => '')) === 'running', 100);
        assert.ok(Date.now() - killed <= 10000);
        t.diagnostic(`the console ran lines again ${Date.now() - killed} ms after the kill`);
        assert.match(program.out.slice(from), /gave control back/);
        // And the second agent may take it now.
        assert.equal((await other.call('zaq_control', { action: 'acquire' })).state, 'controller');
        await other.call('zaq_control', { action: 'release' });
        await within(10000, 'control released', async () =>
          (await other.call('zaq_control', { action: 'status' })).state === 'observer', 100);
        await other.end();
      });
  }

  test('control taken back at the console stays with the person until granted again', async () => {
    const session = await connect(endpoint, program.token);
    try {
      assert.equal((await control(session, 'acquire')).structuredContent.state, 'controller');
      program.send('control take');
      await within(10000, 'control taken back', async () =>
        (await control(session, 'status')).structuredContent.state === 'observer', 100);
      const refused = await control(session, 'acquire');
      assert.equal(refused.isError, true, JSON.stringify(refused));
      assert.match(refused.content[0].text, /took control back.*'control grant'/);
      assert.equal(await program.command('cat /startup/mcp/state'), 'running');

      assert.match(await program.command('control grant'), /agents may acquire control again/);
      assert.equal((await control(session, 'acquire')).structuredContent.state, 'controller');
      await control(session, 'release');
      await within(10000, 'control released', async () =>
        (await control(session, 'status')).structuredContent.state === 'observer', 100);
      program.send('control take');
      await within(5000, 'the console said no agent holds control', () =>
        program.out.includes('no agent holds control'));
    } finally {
      await session.transport.terminateSession().catch(() => {});
      await session.client.close();
    }
  });
});
