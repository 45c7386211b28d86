// The endpoint's limits as real clients meet them: clients that never end their sessions,
// a rate limit that holds over several connections, a chunked body too large, and slow
// request heads that must not starve a client that has the token.
import assert from 'node:assert/strict';
import { connect as tcp } from 'node:net';
import { Agent, request as httpRequest } from 'node:http';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Program, within } from './program.js';

const request = { timeout: 15000 };

async function connect(endpoint, token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'tavrin-limits-peer', version: '1.0.0' });
  await client.connect(transport, request);
  return { client, transport };
}

// The program's resident memory, in bytes.
function rss(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((text) => text.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

describe('MCP endpoint limits with real clients', { timeout: 180000 }, () => {
  let program;
  let endpoint;
  let url;

  before(async () => {
    program = new Program();
    endpoint = await program.endpoint();
    url = new URL(endpoint);
  });

  after(async () => {
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
    }
  });

  // One POST of the session, answered with its status and body.
  function post(session, body, headers = {}) {
    return new Promise((resolve, reject) => {
      const outgoing = httpRequest({
        host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent: session.agent,
        headers: {
          authorization: `Bearer ${program.token}`, 'content-type': 'application/json',
          accept: 'application/json, text/event-stream', 'mcp-session-id': session.id, ...headers,
        },
        timeout: 10000,
      }, (answer) => {
        let text = '';
        answer.setEncoding('utf8').on('data', (chunk) => (text += chunk)).on('end', () =>
          resolve({ status: answer.statusCode, text }));
      });
      outgoing.on('error', reject);
      outgoing.on('timeout', () => outgoing.destroy(new Error('no answer within 10 s')));
      outgoing.end(body);
    });
  }

  test('twenty clients in a row that never end their sessions are all served', async () => {
    for (let i = 0; i < 20; ++i) {
      const session = await connect(endpoint, program.token);
      const listed = await session.client.listTools(undefined, request);
      assert.ok(listed.tools.length > 0, `client ${i}`);
      await session.client.close();  // no DELETE: the session is left behind
    }
  });

  // Health checks that initialize and never come back, eight at a time, on connections they
  // close or keep, while seven agents connect a tenth of a second apart and list the tools.
  for (const kept of [false, true]) test(`200 bare initializes on connections they ${kept ? 'keep' : 'close'} neither refuse nor end the session of an agent connecting meanwhile`, async () => {
    const initialize = JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'health', version: '1' } },
    });
    const statuses = {};
    let sent = 0;
    const burst = Promise.all(Array.from({ length: 8 }, async () => {
      const agent = kept ? new Agent({ keepAlive: true, maxSockets: 1 }) : false;
      while (sent < 200) {
        ++sent;
        const reply = await post({ id: '', agent }, initialize, kept ? {} : { connection: 'close' })
          .catch((error) => ({ status: error.message }));
        statuses[reply.status] = (statuses[reply.status] ?? 0) + 1;
      }
      if (agent) agent.destroy();
    }));
    const agents = [];
    for (let i = 0; i < 7; ++i) {
      agents.push((async () => {
        let session;
        try {
          session = await connect(endpoint, program.token);
        } catch (error) {
          return `agent ${i} did not connect: ${error.message}`;
        }
        try {
          const listed = await session.client.listTools(undefined, request);
          return listed.tools.length > 0 ? 'listed' : `agent ${i} listed no tools`;
        } catch (error) {
          return `agent ${i} lost its session: ${error.message}`;
        } finally {
          await session.client.close();
        }
      })());
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const outcomes = await Promise.all(agents);
    await burst;
    assert.deepEqual(outcomes, Array(7).fill('listed'));
    assert.deepEqual(statuses, { 200: 200 }, 'a bare initialize was refused');
  });

  test('4000 pings on 4 connections get at most the burst and the rate', async () => {
    const session = await connect(endpoint, program.token);
    const id = session.transport.sessionId;
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const started = Date.now();
    const counts = await Promise.all([0, 1, 2, 3].map(async () => {
      const { Agent } = await import('node:http');
      const agent = new Agent({ keepAlive: true, maxSockets: 1 });
      let answered = 0;
      let limited = 0;
      for (let i = 0; i < 1000; ++i) {
        const reply = await post({ id, agent }, ping);
        if (reply.status === 200) ++answered;
        else if (reply.status === 429) ++limited;
        else assert.fail(`ping answered ${reply.status}: ${reply.text}`);
      }
      agent.destroy();
      return { answered, limited };
    }));
    const seconds = (Date.now() - started) / 1000;
    const answered = counts.reduce((sum, count) => sum + count.answered, 0);
    assert.ok(answered <= 200 + 100 * seconds + 1, `${answered} answered in ${seconds} s`);
    assert.ok(answered >= 200, `${answered} answered: the burst was not admitted`);
    await session.client.close();
  });

  test('a chunked body of 2 MiB is refused with 413 and kept nowhere', async () => {
    const session = await connect(endpoint, program.token);
    const before = rss(program.child.pid);
    const refused = await new Promise((resolve, reject) => {
      const outgoing = httpRequest({
        host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
        headers: {
          authorization: `Bearer ${program.token}`, 'content-type': 'application/json',
          accept: 'application/json, text/event-stream', 'mcp-session-id': session.transport.sessionId,
          'transfer-encoding': 'chunked',
        },
        timeout: 10000,
      }, (answer) => {
        let text = '';
        answer.setEncoding('utf8').on('data', (chunk) => (text += chunk)).on('end', () =>
          resolve({ status: answer.statusCode, text }));
      });
      outgoing.on('error', (error) => (error.code === 'EPIPE' || error.code === 'ECONNRESET' ? null : reject(error)));
      const chunk = Buffer.alloc(65536, 0x20);
      for (let i = 0; i < 32; ++i) outgoing.write(chunk);
      outgoing.end();
    });
    assert.equal(refused.status, 413, refused.text);
    assert.match(JSON.parse(refused.text).error.message, /at most 1 MiB/);
    assert.ok(rss(program.child.pid) - before < 16 * 1024 * 1024, 'the body was kept');
    await session.client.close();
  });

  test('110 slow request heads leave a client with the token answered', async () => {
    const slow = [];
    for (let i = 0; i < 110; ++i) {
      const socket = tcp({ host: url.hostname, port: Number(url.port) });
      socket.on('error', () => {});
      socket.write('POST /mcp HTTP/1.1\r\nHost: ');
      slow.push(socket);
    }
    const timer = setInterval(() => slow.forEach((socket) => socket.write('x')), 2000);
    try {
      const session = await connect(endpoint, program.token);
      for (let i = 0; i < 100; ++i) {
        const started = Date.now();
        await session.client.ping({ timeout: 5000 });
        const took = Date.now() - started;
        assert.ok(took < 1000, `call ${i} took ${took} ms`);
      }
      await session.client.close();
    } finally {
      clearInterval(timer);
      slow.forEach((socket) => socket.destroy());
    }
  });
});
