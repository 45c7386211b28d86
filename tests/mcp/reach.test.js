// What an agent in control reaches of the host by the roads that pass no `cp`: the stages
// that open a file (the CSV sink, the record-file stage), a layout registered from a file,
// and the answers that would tell which host files exist. Outside the host folders each is
// refused as `cp` is and leaves the host as it was; inside a writable folder the same steps
// work, and what a CSV cell holds never becomes a line of its own.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Program, within } from './program.js';

const request = { timeout: 15000 };
const outside = 'agents reach only the host folders in /settings/mcp/host-folders';

describe('an agent\'s reach through stages, layouts and names', { timeout: 180000 }, () => {
  let work;  // a place on the host outside every folder the agent was given
  let program;
  let client;
  let agentFolder;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'mcp-reach-'));
    mkdirSync(join(work, 'outside'));
    writeFileSync(join(work, 'outside', 'file'), 'outside\n');
    program = new Program({
      'mcp/control': '1',
      'mcp/privilege': 'poweruser',
      'privilege/start': 'poweruser',
      'mcp/host-folders': '$XDG_DATA_HOME/tavrin-console/agent:rw',
    });
    agentFolder = join(program.home, '.local', 'share', 'tavrin-console', 'agent');
    const endpoint = await program.endpoint();
    const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
      requestInit: { headers: { Authorization: `Bearer ${program.token}` } },
    });
    client = new Client({ name: 'tavrin-reach-peer', version: '1.0.0' });
    await client.connect(transport, request);
  });

  after(async () => {
    if (client) await client.close().catch(() => {});
    if (program) {
      const ended = await program.stop();
      assert.equal(ended.code, 0, `the program ended with ${JSON.stringify(ended)}: ${program.err}`);
    }
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function answer(name, args) {
    return client.callTool({ name, arguments: args }, undefined, request);
  }

  async function call(name, args) {
    const result = await answer(name, args);
    assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return result.structuredContent;
  }

  // A command or Lua job run to its end: its last status, with what it printed.
  async function job(text, language = 'command') {
    const started = await call('zaq_execute', { language, text });
    const finished = await within(15000, `job '${text}' finished`, async () => {
      const status = await call('zaq_job', { id: started.id, action: 'status' });
      return status.finished ? status : null;
    }, 100);
    await call('zaq_job', { id: started.id, action: 'close' });
    return finished;
  }

  async function controlling(work) {
    const acquired = await call('zaq_control', { action: 'acquire' });
    assert.equal(acquired.state, 'controller');
    try {
      await work();
    } finally {
      await call('zaq_control', { action: 'release' });
      await within(10000, 'control released', async () =>
        (await call('zaq_control', { action: 'status' })).state === 'observer', 100);
    }
  }

  // A value as the agent reads it.
  async function text(path) {
    return (await call('zaq_read', { path, encoding: 'utf8' })).data.trim();
  }

  async function stageState(stage, wanted) {
    return within(10000, `${stage} ${wanted}`, async () =>
      (await text(`${stage}/state`)) === wanted ? text(`${stage}/error`) : null, 100);
  }

  test('the stages open a host file only inside the folders, and a cell never makes a line', async () => {
    const os = `/mnt/os${work}/outside`;
    const folder = `/mnt/os${agentFolder}`;
    await controlling(async () => {
      // The CSV sink is refused where `cp` would be, before anything is made.
      let status = await job(`/dev/bin/mksink /mnt/mem/rec/evil ${os}/new.csv`);
      assert.equal(status.error, outside, JSON.stringify(status));

      // The record-file stage opens its file with its maker's reach, however late.
      status = await job('/stages/registered/record-file/bin/create');
      assert.equal(status.error, '', JSON.stringify(status));
      const stage = status.address.trim();
      assert.match(stage, /^\/stages\//, JSON.stringify(status));
      for (const line of ['mkstream /mnt/mem/reach 65536', `write ${stage}/params/file ${os}/new.zaqrec`,
        `ln /mnt/mem/reach ${stage}/src/0`]) {
        status = await job(line);
        assert.equal(status.error, '', `${line}: ${JSON.stringify(status)}`);
      }
      status = await job("write('/mnt/mem/reach', 'a record')", 'lua');
      assert.equal(status.error, '', JSON.stringify(status));
      const said = await stageState(stage, 'failed');
      assert.ok(said.includes(outside), said);

      // Inside the writable folder the sink records, and a value's line breaks stay in its cell.
      for (const line of [`/dev/bin/mksink /mnt/mem/rec/ok ${folder}/rows.csv`, 'mkstream /mnt/mem/rows 65536',
        'ln /mnt/mem/rows /mnt/mem/rec/ok/src/0']) {
        status = await job(line);
        assert.equal(status.error, '', `${line}: ${JSON.stringify(status)}`);
      }
      status = await job("write('/mnt/mem/rows', 'x\\nplanted line\\r\\nthird')", 'lua');
      assert.equal(status.error, '', JSON.stringify(status));
      await within(10000, 'the row written', async () => (await text('/mnt/mem/rec/ok/rows')) === '1', 100);
      status = await job('/mnt/mem/rec/ok/bin/stop');
      assert.equal(status.error, '', JSON.stringify(status));
    });
    for (const made of ['new.csv', 'new.zaqrec']) {
      assert.ok(!existsSync(join(work, 'outside', made)), `${made} was made outside the folders`);
    }
    const lines = readFileSync(join(agentFolder, 'rows.csv'), 'utf8').split('\n');
    assert.equal(lines.length, 3, JSON.stringify(lines));
    assert.equal(lines[0], 'time,value');
    assert.match(lines[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,"x\\nplanted line\\r\\nthird"$/);
    assert.equal(lines[2], '');
  });

  test('outside the folders every answer is the same whether or not the host has the file', async () => {
    const there = `/mnt/os${work}/outside/file`;
    const missing = `/mnt/os${work}/outside/missing`;
    const nowhere = `/mnt/os${work}/no-such-folder/missing`;
    const said = async (path) => {
      const answers = {};
      for (const tool of ['zaq_describe', 'zaq_read', 'zaq_list']) {
        const result = await answer(tool, { path });
        answers[tool] = { isError: Boolean(result.isError), error: result.structuredContent?.error };
      }
      try {
        await client.readResource({ uri: `zaq://node${path}` }, request);
        answers.resource = 'read';
      } catch (thrown) {
        answers.resource = { code: thrown.code, message: thrown.message };
      }
      await controlling(async () => {
        for (const line of [`cat ${path}`, `ls ${path}`, `meta ${path}`]) answers[line.split(' ')[0]] = (await job(line)).error;
        // What Lua sees, carried out as the job's error.
        for (const expression of [`exists('${path}')`, `kind('${path}')`, `select(2, read('${path}'))`]) {
          answers[expression] = (await job(`error(tostring(${expression}), 0)`, 'lua')).error;
        }
      });
      return JSON.stringify(answers).replaceAll(path, '<path>');
    };
    const whenThere = await said(there);
    assert.ok(whenThere.includes(outside), whenThere);
    assert.equal(await said(missing), whenThere);
    assert.equal(await said(nowhere), whenThere);
  });

  // Last: the layout verb loads the window's libraries, after which this headless program
  // hands control to no agent.
  test('a layout is registered only from the folders and only within its bounds', async () => {
    const deep = (depth) => {
      let inner = '<widget class="QLabel" name="leaf"/>';
      for (let i = 0; i < depth; i++) inner = `<layout class="QVBoxLayout" name="l${i}"><item>${inner}</item></layout>`;
      return `<ui version="4.0"><class>D</class><widget class="QWidget" name="D">${inner}</widget></ui>\n`;
    };
    const huge = '<ui version="4.0"><class>H</class><widget class="QWidget" name="H"><property name="minimumSize">' +
      '<size><width>400000</width><height>400000</height></size></property></widget></ui>\n';
    writeFileSync(join(work, 'outside', 'huge.ui'), huge);
    writeFileSync(join(agentFolder, 'huge.ui'), huge);
    writeFileSync(join(agentFolder, 'deep.ui'), deep(3000));
    await controlling(async () => {
      const cases = [
        [`panel-register evil /mnt/os${work}/outside/huge.ui`, outside],
        [`panel-register evil /mnt/os${work}/outside/missing.ui`, outside],
        [`panel-register deep /mnt/os${agentFolder}/deep.ui`,
          `/mnt/os${agentFolder}/deep.ui: the .ui nests widgets and layouts more than 40 deep — flatten it`],
        // Its sizes are clamped to the screen when it is shown: it is taken.
        [`panel-register huge /mnt/os${agentFolder}/huge.ui`, ''],
      ];
      for (const [line, text] of cases) {
        const status = await job(line);
        assert.equal(status.error, text, `${line}: ${JSON.stringify(status)}`);
      }
    });
    assert.equal((await program.command('ls /panels/registered/device')).includes('evil'), false);
  });
});
