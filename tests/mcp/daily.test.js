// An agent in daily use, through the SDK client: a Lua job's return value is its result and
// only an error fails it, output comes as text without colour sequences, reads default to
// text where the bytes are text, a missing resource names its address, and the person's
// transcript folds repeated identical polls into one line with a count.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { Agent, request, within } from './program.js';

describe('an agent in daily use', { timeout: 120000 }, () => {
  const agent = new Agent({ 'mcp/control': '1' }, 'tavrin-daily-peer');
  let program;
  let client;

  before(async () => {
    await agent.start();
    ({ program, client } = agent);
  });

  after(() => agent.end());

  const call = (name, args) => agent.call(name, args);

  // A job run to its end: its last status and the records of its output as they came.
  async function job(text, language) {
    const started = await call('zaq_execute', { language, text });
    const finished = await within(15000, `the job '${text}' finished`, async () => {
      const status = await call('zaq_job', { id: started.id, action: 'status' });
      return status.finished ? status : null;
    }, 100);
    const out = await call('zaq_stream', { action: 'open', path: finished.output });
    const read = await call('zaq_stream', { action: 'read', id: out.id, waitMs: 500 });
    await call('zaq_stream', { action: 'close', id: out.id });
    await call('zaq_job', { id: started.id, action: 'close' });
    return { status: finished, records: read.records };
  }

  test('reads come as text where the bytes are text, unless hex is asked', async () => {
    const cases = [
      [{}, 'utf8', 'running'],
      [{ encoding: 'auto' }, 'utf8', 'running'],
      [{ encoding: 'hex' }, 'hex', Buffer.from('running').toString('hex')],
    ];
    for (const [asked, encoding, data] of cases) {
      const read = await call('zaq_read', { path: '/startup/mcp/state', ...asked });
      assert.deepEqual([read.encoding, read.data], [encoding, data], JSON.stringify(asked));
    }
  });

  test('a Lua job ends with its return value; only an error fails it, with the error text', async () => {
    const acquired = await call('zaq_control', { action: 'acquire' });
    assert.equal(acquired.state, 'controller');
    try {
      // [text, state, value, error]
      const cases = [
        ['return 6*7', 'done', '42', ''],
        ['return "ok"', 'done', 'ok', ''],
        ['local x = 1', 'done', undefined, ''],
        ["error('the probe is not connected', 0)", 'failed', undefined, 'the probe is not connected'],
      ];
      for (const [text, state, value, error] of cases) {
        const { status } = await job(text, 'lua');
        assert.deepEqual([status.state, status.value, status.error], [state, value, error], `${text}: ${JSON.stringify(status)}`);
      }

      // Colour sequences the job prints do not reach the agent; the text does, as text.
      const { records } = await job('print("\\27[1;31mhot\\27[0m and \\27[32mcold\\27[0m")', 'lua');
      const data = records.filter((record) => record.data !== undefined);
      assert.ok(data.length > 0, JSON.stringify(records));
      assert.ok(data.every((record) => record.encoding === 'utf8'), JSON.stringify(records));
      assert.equal(data.map((record) => record.data).join(''), 'hot and cold\n');
    } finally {
      await call('zaq_control', { action: 'release' });
      await within(10000, 'control released', async () =>
        (await call('zaq_control', { action: 'status' })).state === 'observer', 100);
    }
  });

  test('a missing resource is -32002 and names its address', async () => {
    const uri = 'zaq://node/startup/mcp/no-such';
    let refused;
    try {
      await client.readResource({ uri }, request);
    } catch (thrown) {
      refused = thrown;
    }
    assert.ok(refused instanceof McpError, `read of ${uri} answered ${refused}`);
    assert.equal(refused.code, -32002, refused.message);
    assert.equal(refused.data?.uri, uri, JSON.stringify(refused.data));
  });
  test('repeated identical polls fold into one transcript line with a count', async () => {
    const { session } = await call('zaq_bootstrap', {});
    for (let i = 0; i < 5; i++) await call('zaq_control', { action: 'status' });
    await call('zaq_describe', { path: '/startup/mcp/state' });  // another call ends the run of polls
    const transcript = await program.command(`cat ${session}/transcript`);
    const folded = 'agent> control status\nzaq< control: observer\nzaq< the same again, 4 more times\nagent> describe /startup/mcp/state\n';
    const since = transcript.slice(transcript.lastIndexOf('agent> bootstrap'));
    assert.ok(since.includes(folded), since);
  });
});
