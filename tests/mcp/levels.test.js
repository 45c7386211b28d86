// What an agent below poweruser may not do, through the SDK client as an agent reaches
// the program: its jobs are refused with the reason and change nothing, while the
// console at root does the same step.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Agent, freePort, request, within } from './program.js';

describe('levels through the MCP endpoint', { timeout: 120000 }, () => {
  const agent = new Agent({ 'mcp/control': '1' }, 'tavrin-levels-peer');
  let program;
  let client;

  before(async () => {
    await agent.start();
    ({ program, client } = agent);
  });

  after(() => agent.end());

  const call = (name, args) => agent.call(name, args);

  // A job of the agent run to its end: what it printed and its status record.
  async function job(text, language = 'command') {
    const started = await call('zaq_execute', { language, text });
    const finished = await within(15000, `job '${text}' finished`, async () => {
      const status = await call('zaq_job', { id: started.id, action: 'status' });
      return status?.finished ? status : null;
    }, 100);
    const out = await call('zaq_stream', { action: 'open', path: finished.output });
    const read = await call('zaq_stream', { action: 'read', id: out.id, waitMs: 200 });
    await call('zaq_stream', { action: 'close', id: out.id });
    await call('zaq_job', { id: started.id, action: 'close' });
    const printed = read.records.map((record) => (record.encoding === 'hex' ? Buffer.from(record.data, 'hex').toString('utf8') : record.data)).join('');
    return { ...finished, printed };
  }

  test('an agent at user is refused what reaches beyond it, the console at root is not', async () => {
    const acquired = await call('zaq_control', { action: 'acquire' });
    assert.equal(acquired.state, 'controller');
    try {
      const roads = [
        ['/conn/bin/open BCST/4014', 'a broadcast link hears every interface and needs poweruser'],
        ['/conn/bin/open LSTN/0.0.0.0/47987', 'listening beyond this machine needs poweruser'],
        ['/tasks/live/0-protocols/bin/kill', 'this task was started at root — stopping it needs root; agents here '
          + 'work at user; a person at root can set /settings/mcp/privilege'],
      ];
      for (const [line, refusal] of roads) {
        const ran = await job(line);
        assert.ok(`${ran.error}\n${ran.printed}`.includes(refusal), `${line}: ${JSON.stringify(ran)}`);
      }
    } finally {
      await call('zaq_control', { action: 'release' });
    }
    // Nothing was opened and the watcher runs on; the console waits until control is let go.
    await within(10000, 'control released', async () =>
      (await call('zaq_control', { action: 'status' }))?.state === 'observer', 100);
    assert.equal(await program.command('ls /conn/live'), '/conn/live:\n  (empty)');
    assert.match(await program.command('ls /tasks/live'), /0-protocols/);
    // The same step at root, on the console.
    program.send('su root');
    program.send('0000');
    await within(10000, 'the console at root', () => program.out.includes('privilege: root'));
    await program.command('/tasks/live/0-protocols/bin/kill');
    await within(10000, 'the watcher stopped', async () => !/0-protocols/.test(await program.command('ls /tasks/live')), 200);
  });

  test('an agent at user cannot write a reading into a live device\'s block, its profile goes on reading', async () => {
    const port = await freePort();
    assert.match(await program.command(`sim start virela ${port}`), new RegExp(`on port ${port}`));
    const opened = await program.command(`connect net 127.0.0.1 ${port}`);
    assert.match(opened, /connected to TCP/);
    // The test before stopped the watcher that probes new links: this link is probed here.
    await program.command(`/protocols/bin/probe ${opened.match(/\/conn\/live\/\d+/)[0]}`);
    const target = () => program.command("cat /dev/current/params/TargetTemp");
    await within(15000, 'the device\'s parameters read', async () => /^-?\d/.test(await target()), 200);
    const before = await target();
    // Said to an agent: what agents work at here and what a person can change, never su.
    const refusal = "a device's block takes readings only from its instrument: writing raw needs poweruser — "
      + 'agents here work at user; a person at root can set /settings/mcp/privilege';
    const acquired = await call('zaq_control', { action: 'acquire' });
    assert.equal(acquired.state, 'controller');
    try {
      const roads = [
        ['write /dev/current/params/raw forged', 'command'],
        ["local r = read('/dev/current/params/raw') local _, why = write('/dev/current/params/raw', string.rep('\\255', #r)) error(why, 0)", 'lua'],
      ];
      for (const [text, language] of roads) {
        const ran = await job(text, language);
        assert.ok(`${ran.error}\n${ran.printed}`.includes(refusal), `${text}: ${JSON.stringify(ran)}`);
      }
    } finally {
      await call('zaq_control', { action: 'release' });
    }
    await within(10000, 'control released', async () =>
      (await call('zaq_control', { action: 'status' }))?.state === 'observer', 100);
    assert.equal(await target(), before);
    const cursor = Number(await program.command('cat /dev/current/profile-io/poll-status/cursor'));
    await within(10000, 'the profile reading on', async () =>
      Number(await program.command('cat /dev/current/profile-io/poll-status/cursor')) > cursor, 200);
    await program.command('sim stop virela');
  });
});
