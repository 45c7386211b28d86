// An agent starts a simulator as a person does, through the console tool: `sim start`
// finishes, the instance outlives the job that started it, a link to it reads a block, and
// the person stops it by the model's name, and a later console line of the agent closes the
// link an earlier one opened.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Agent, freePort, request, within } from './program.js';

describe('a simulator started by an agent', { timeout: 180000 }, () => {
  const agent = new Agent({ 'mcp/control': '1' }, 'tavrin-sim-peer');
  let program;
  let client;
  let hvacPort;

  before(async () => {
    await agent.start();
    ({ program, client } = agent);
  });

  after(() => agent.end());

  const call = (name, args) => agent.call(name, args);

  // One console command run as an agent runs it: execute, then read on from the cursor until
  // it has finished with nothing pending. Bounded: a command that never finishes fails here.
  async function consoleCommand(text, ms = 20000) {
    let page = await call('zaq_console', { action: 'execute', text });
    let printed = '';
    const collect = (p) => { for (const item of p.output) if (item.text) printed += item.text; };
    collect(page);
    await within(ms, `the console command '${text}' finished (printed so far: ${JSON.stringify(printed)})`,
      async () => {
        if (page.finished && page.pendingOutput === 0) return true;
        page = await call('zaq_console', { action: 'read', after: page.cursor, waitMs: 500 });
        collect(page);
        return page.finished && page.pendingOutput === 0;
      }, 0);
    return { page, printed };
  }

  test('sim start finishes, connect net reads a block, and the instance outlives the job', async () => {
    hvacPort = await freePort();
    assert.equal((await call('zaq_control', { action: 'acquire' })).state, 'controller');
    try {
      await startConnectAndRead();
    } finally {
      // Control given back: the job scope is gone, the simulator runs on.
      await call('zaq_control', { action: 'release' });
      await within(10000, 'control released', async () =>
        (await call('zaq_control', { action: 'status' })).state === 'observer', 100);
    }
    assert.match(await program.command('sim list'), new RegExp(`hvac +port ${hvacPort}`));
    assert.equal(await program.command('cat /sim/live/hvac/runs/main/state'), 'running');

    // The person stops it by the model's name, as sim start took it.
    assert.match(await program.command('sim stop hvac'), /hvac stopped/);
    assert.match(await program.command('sim list'), /none running/);
  });

  async function startConnectAndRead() {
    const started = await consoleCommand(`sim start hvac ${hvacPort}`);
    assert.equal(started.page.state, 'done', JSON.stringify(started));
    assert.match(started.printed, new RegExp(`hvac is running as hvac on port ${hvacPort}`));
    // Agents get plain text: no colour sequences.
    assert.doesNotMatch(started.printed, /\x1b\[/);

    const connected = await consoleCommand(`connect net 127.0.0.1 ${hvacPort}`);
    assert.equal(connected.page.state, 'done', JSON.stringify(connected));
    const device = await within(20000, 'the simulated device under /dev/live', async () => {
      const listed = await call('zaq_list', { path: '/dev/live' });
      return listed.entries.length ? `/dev/live/${listed.entries[0].name}` : null;
    }, 200);
    // A block of the instrument, read from the simulator: its uptime, a number that moves.
    const uptime = await within(20000, `${device}/status/Uptime read as a number`, async () => {
      const read = await client.callTool({ name: 'zaq_read', arguments: { path: `${device}/status/Uptime` } },
        undefined, request);
      const text = read.isError ? '' : read.structuredContent.data;
      return /^[0-9.]+/.test(text) ? read.structuredContent : null;
    }, 200);
    assert.equal(uptime.encoding, 'utf8');
  }

  // Each console line is a job of its own, ended when the next one starts: the line that
  // closes a link is not the one that opened it, yet the same agent's.
  test('a later console line of the agent disconnects the link an earlier one opened', async () => {
    assert.equal((await call('zaq_control', { action: 'acquire' })).state, 'controller');
    try {
      assert.equal((await consoleCommand('sim start virela 41913')).page.state, 'done');
      const connected = await consoleCommand('connect net 127.0.0.1 41913');
      assert.equal(connected.page.state, 'done', JSON.stringify(connected));
      const link = connected.page.address;
      assert.match(link, /^\/conn\/live\/\d+$/);
      const closed = await consoleCommand(`disconnect ${link}`);
      assert.equal(closed.page.state, 'done', JSON.stringify(closed));
      assert.match(closed.printed, new RegExp(`${link} closed`));
      assert.doesNotMatch((await consoleCommand('links')).printed, new RegExp(`${link} `));
    } finally {
      await call('zaq_control', { action: 'release' });
      await within(10000, 'control released', async () =>
        (await call('zaq_control', { action: 'status' })).state === 'observer', 100);
      assert.match(await program.command('sim stop virela'), /virela stopped/);
    }
  });

  test('the person stops a simulator by the name of its model', async () => {
    const port = await freePort();
    await program.command(`sim start bldc-foc ${port}`);
    assert.match(await program.command('sim list'), new RegExp(`bldcfoc +bldc-foc, port ${port}`));
    assert.match(await program.command('sim stop bldc-foc'), /bldcfoc stopped/);
    assert.match(await program.command('sim list'), /none running/);
  });
});
