// Agents with the clients people use, both generations of the SDK's client: health checks
// that never end their sessions lock out no agent that works on with its stream open; a
// client probing for the 2026 revision hears "Method not found" and falls back; and a
// service started from the settings gives agents the level a person at root chose there.
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Program, freePort, peers, request, within } from './program.js';

// One POST as a client without the SDK sends it: its status and parsed body.
function post(endpoint, token, body, headers = {}) {
  const url = new URL(endpoint);
  return new Promise((resolve, reject) => {
    const outgoing = httpRequest({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
      headers: {
        authorization: `Bearer ${token}`, 'content-type': 'application/json',
        accept: 'application/json, text/event-stream', ...headers,
      },
      timeout: 10000,
    }, (answer) => {
      let text = '';
      answer.setEncoding('utf8').on('data', (chunk) => (text += chunk)).on('end', () =>
        resolve({ status: answer.statusCode, headers: answer.headers, text }));
    });
    outgoing.on('error', reject);
    outgoing.on('timeout', () => outgoing.destroy(new Error('no answer within 10 s')));
    outgoing.end(JSON.stringify(body));
  });
}

// Whether the session has its event stream open: a second GET for it is refused with 409.
function streamOpen(endpoint, token, session) {
  const url = new URL(endpoint);
  return new Promise((resolve, reject) => {
    const outgoing = httpRequest({
      host: url.hostname, port: url.port, path: url.pathname, method: 'GET',
      headers: { authorization: `Bearer ${token}`, accept: 'text/event-stream', 'mcp-session-id': session },
      timeout: 10000,
    }, (answer) => {
      resolve(answer.statusCode === 409);
      answer.destroy();
    });
    outgoing.on('error', (error) => (error.code === 'ECONNRESET' ? resolve(false) : reject(error)));
    outgoing.end();
  });
}

// A fetch for a client's transport that notes the status of the client's own GET for its
// event stream. The client asks for that stream only after connect has returned and gives
// up for good when it is refused, so a test probing the stream before the client has it
// would take it from the client.
function watchedStream() {
  const watched = { status: undefined };
  watched.fetch = async (url, init) => {
    const answer = await fetch(url, init);
    if (init?.method === 'GET') watched.status ??= answer.status;
    return answer;
  };
  return watched;
}

// One console command as an agent runs it: execute, then read on until it has finished.
async function consoleCommand(agent, text, ms = 20000) {
  let page = await agent.call('zaq_console', { action: 'execute', text });
  let printed = '';
  const collect = (p) => { for (const item of p.output) if (item.text) printed += item.text; };
  collect(page);
  await within(ms, `the console command '${text}' finished (printed so far: ${JSON.stringify(printed)})`,
    async () => {
      if (page.finished && page.pendingOutput === 0) return true;
      page = await agent.call('zaq_console', { action: 'read', after: page.cursor, waitMs: 500 });
      collect(page);
      return page.finished && page.pendingOutput === 0;
    }, 0);
  return { page, printed };
}

describe('health checks beside a working agent', { timeout: 180000 }, () => {
  let program;
  let endpoint;

  before(async () => {
    program = new Program();
    endpoint = await program.endpoint();
  });

  after(async () => {
    const ended = await program.stop();
    assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
  });

  for (const peer of Object.values(peers)) {
    test(`${peer.name}: twelve health checks 0.25 s apart that never DELETE lock out no agent with a stream`,
      async () => {
        const stream = watchedStream();
        const agent = await peer.connect(endpoint, program.token, 'working-agent', { fetch: stream.fetch });
        try {
          const status = await within(10000, 'the agent asked for its event stream', () => stream.status);
          assert.equal(status, 200, 'the agent got its event stream');
          assert.ok(await streamOpen(endpoint, program.token, agent.sessionId), 'the server holds the agent\'s stream');
          for (let i = 0; i < 12; ++i) {
            // A health check: connect, list the tools, go without ending the session.
            const check = await peer.connect(endpoint, program.token, `health-check-${i}`);
            assert.ok((await check.listTools()).tools.length > 0, `health check ${i}`);
            await check.client.close();
            const boot = await agent.call('zaq_bootstrap');
            assert.equal(boot.session.startsWith('/tty/'), true, `the agent after health check ${i}`);
            await new Promise((resolve) => setTimeout(resolve, 250));
          }
          assert.ok(await streamOpen(endpoint, program.token, agent.sessionId), 'the agent kept its stream');
          assert.ok((await agent.call('zaq_list', { path: '/' })).entries.length > 0);
        } finally {
          await agent.end();
        }
      });
  }
});

describe('a client probing for the 2026 revision', { timeout: 120000 }, () => {
  let program;
  let endpoint;

  before(async () => {
    program = new Program();
    endpoint = await program.endpoint();
  });

  after(async () => {
    const ended = await program.stop();
    assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
  });

  test('server/discover is "Method not found", with or without a session and whatever revision it names',
    async () => {
      const agent = await peers.v1.connect(endpoint, program.token, 'probe-peer');
      try {
        const modern = { 'mcp-protocol-version': '2026-07-28' };
        const inMeta = { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } };
        const cases = [
          ['no session, the 2026 header', {}, modern],
          ['no session, the revision in _meta', inMeta, {}],
          ['no session, both', inMeta, modern],
          ['a live session, the 2026 header', {}, { ...modern, 'mcp-session-id': agent.sessionId }],
          ['a live session, its own revision', inMeta,
            { 'mcp-protocol-version': '2025-11-25', 'mcp-session-id': agent.sessionId }],
        ];
        for (const [what, params, headers] of cases) {
          const answer = await post(endpoint, program.token,
            { jsonrpc: '2.0', id: 1, method: 'server/discover', params }, headers);
          assert.equal(answer.status, 200, `${what}: ${answer.text}`);
          assert.deepEqual(JSON.parse(answer.text),
            { error: { code: -32601, message: 'Method not found' }, id: 1, jsonrpc: '2.0' }, what);
        }
        assert.ok((await agent.call('zaq_bootstrap')).session, 'the session goes on');
      } finally {
        await agent.end();
      }
    });

  for (const mode of ['auto', 'legacy']) {
    test(`the v2 client in ${mode} mode connects and works`, async () => {
      const agent = await peers.v2.connect(endpoint, program.token, `v2-${mode}`, { mode });
      try {
        assert.ok((await agent.listTools()).tools.some((tool) => tool.name === 'zaq_console'));
        assert.ok((await agent.call('zaq_bootstrap')).session);
      } finally {
        await agent.end();
      }
    });
  }
});

describe('the level a person set', { timeout: 180000 }, () => {
  for (const [level, settings] of [
    ['poweruser', { 'mcp/control': '1', 'mcp/privilege': 'poweruser' }],
    ['user', { 'mcp/control': '1' }],
  ]) {
    test(`a service started from the settings at ${level}: a parameter of a simulated drive`, async () => {
      const program = new Program(settings);
      let agent;
      try {
        agent = await peers.v1.connect(await program.endpoint(), program.token, `${level}-agent`);
        assert.equal((await agent.call('zaq_bootstrap')).privilege, level);
        assert.equal((await agent.call('zaq_control', { action: 'acquire' })).state, 'controller');
        const port = await freePort();
        assert.equal((await consoleCommand(agent, `sim start bldc-foc ${port}`)).page.state, 'done');
        assert.equal((await consoleCommand(agent, `connect net 127.0.0.1 ${port}`)).page.state, 'done');
        const device = await within(20000, 'the simulated drive under /dev/live', async () => {
          const listed = await agent.call('zaq_list', { path: '/dev/live' });
          return listed.entries.length ? `/dev/live/${listed.entries[0].name}` : null;
        }, 200);
        // Its guide is the one the family ships, named once its profile has attached.
        const described = await within(20000, 'the drive names its guide', async () => {
          const node = await agent.call('zaq_describe', { path: device });
          return node.documentation ? node : null;
        }, 200);
        assert.equal(described.documentation.path, '/families/tavrin/devices/bldc_foc/agent.md');
        assert.match((await agent.call('zaq_document', { path: described.documentation.path })).text, /^# k512/);

        await within(20000, 'the drive\'s parameters read', async () =>
          (await agent.answer('zaq_read', { path: `${device}/params/PolePairs` })).structuredContent?.data === '4',
        200);
        const wrote = await consoleCommand(agent, `write ${device}/params/PolePairs 7`);
        if (level === 'poweruser') {
          assert.equal(wrote.page.state, 'done', JSON.stringify(wrote));
          // The simulated drive's own copy of its parameters: what the instrument holds.
          await within(20000, 'the drive holds the new value', async () =>
            (await agent.answer('zaq_read', { path: '/mnt/mem/sim/bldcfoc/blocks/params/PolePairs' }))
              .structuredContent?.data?.trim() === '7', 200);
        } else {
          assert.equal(wrote.page.state, 'failed', JSON.stringify(wrote));
          assert.equal(wrote.page.error, 'PolePairs changes the instrument and needs poweruser — agents here work at '
            + 'user; a person at root can set /settings/mcp/privilege');
          assert.doesNotMatch(wrote.printed + wrote.page.error, /su poweruser/);
        }
        await consoleCommand(agent, 'sim stop bldcfoc');
        await agent.call('zaq_control', { action: 'release' });
      } finally {
        await agent?.end();
        const ended = await program.stop();
        assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
      }
    });
  }

  test('a service a session creates gives agents no more than the session\'s own level', async () => {
    const program = new Program({ 'mcp/enabled': '0' });
    try {
      await within(20000, 'the program started', async () =>
        (await program.read('/startup/mcp/state')).trim() === 'disabled', 100);
      const said = await program.command(`/services/registered/mcp/bin/create made --port=0 --token-file=${program.tokenFile}`
        + ' --control --privilege=poweruser');
      assert.match(said + program.err, /an MCP service cannot give agents more than your own level \(user\)/);
      const again = await program.command(`/services/registered/mcp/bin/create made --port=0 --token-file=${program.tokenFile}`
        + ' --control --privilege=poweruser --from-settings');
      assert.match(again + program.err, /--from-settings is the program's own start/);
    } finally {
      const ended = await program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
    }
  });
});
