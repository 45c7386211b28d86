// The host by level, walked as people and agents reach it: the console of a copy of the
// program (so its own folder is one the test may write in) at root and after `su user`, and
// an agent over the SDK's client, first as an observer and then in control at root. Each road
// is refused with its text and leaves the host as it was; the same step is made where it may be.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Program, within } from './program.js';

const request = { timeout: 15000 };
const outside = 'agents reach only the host folders in /settings/mcp/host-folders';
const readOnly = 'agents only read this host folder: mark it path:rw in /settings/mcp/host-folders to let them change it';
const own = (address) => `${address}: the program's own files need root`;

describe('the host by level', { timeout: 180000 }, () => {
  let work;  // the test's own host folder: the program's copy, a file to copy, a place outside
  let exe;
  let program;
  let client;
  let agentFolder;  // the default host folder of agents

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'mcp-host-'));
    mkdirSync(join(work, 'exe'));
    exe = join(work, 'exe', 'tavrin-console');
    copyFileSync(process.env.TAVRIN_CONSOLE, exe);
    mkdirSync(join(work, 'outside'));
    writeFileSync(join(work, 'outside', 'file'), 'outside\n');
    writeFileSync(join(work, 'outside', 'script.lua'), 'print("ran")\n');
    // The console starts at root and goes down with `su user`.
    program = new Program({ 'mcp/control': '1', 'mcp/privilege': 'root', 'privilege/start': 'root' }, { exe });
    agentFolder = join(program.home, '.local', 'share', 'tavrin-console', 'agent');
    const endpoint = await program.endpoint();
    const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
      requestInit: { headers: { Authorization: `Bearer ${program.token}` } },
    });
    client = new Client({ name: 'tavrin-host-peer', version: '1.0.0' });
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

  async function call(name, args, { error = false } = {}) {
    const result = await client.callTool({ name, arguments: args }, undefined, request);
    assert.equal(Boolean(result.isError), error, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result)}`);
    return result.structuredContent;
  }

  async function refusedRead(path, text) {
    const result = await call('zaq_read', { path, encoding: 'utf8' }, { error: true });
    assert.equal(result.error.message, text, `${path}: ${JSON.stringify(result)}`);
  }

  // A command or Lua job of the controller run to its end: its last status.
  async function job(text, language = 'command') {
    const started = await call('zaq_execute', { language, text });
    const finished = await within(15000, `job '${text}' finished`, async () => {
      const status = await call('zaq_job', { id: started.id, action: 'status' });
      return status.finished ? status : null;
    }, 100);
    await call('zaq_job', { id: started.id, action: 'close' });
    return finished;
  }

  test('an observer reads nothing of the host outside the listed folders', async () => {
    for (const path of [`/mnt/os${program.tokenFile}`, '/mnt/os/proc/self/mem', '/mnt/os/proc/self/environ',
      '/mnt/os/etc/shadow', `/mnt/os${work}/outside/file`]) {
      await refusedRead(path, outside);
    }
    const listed = await call('zaq_list', { path: '/mnt/os' }, { error: true });
    assert.equal(listed.error.message, outside, JSON.stringify(listed));
    // The default folder was made when first used, for this user alone.
    assert.equal(statSync(agentFolder).mode & 0o777, 0o700);
    writeFileSync(join(agentFolder, 'notes'), 'for the agent\n');
    const read = await call('zaq_read', { path: `/mnt/os${agentFolder}/notes`, encoding: 'utf8' });
    assert.equal(read.data, 'for the agent\n');
  });

  // Runs the work under control and gives control back, whatever the work did.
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

  async function expectErrors(lines, language = 'command') {
    for (const [line, text] of lines) {
      const status = await job(line, language);
      assert.equal(status.error, text, `${line}: ${JSON.stringify(status)}`);
    }
  }

  // A Lua job that fails with what the expression raised.
  const raised = (expression) => `local ok, message = pcall(function() return ${expression} end) error(tostring(message), 0)`;

  test('an agent in control at root still reaches only its folders, by every road', async () => {
    const os = `/mnt/os${work}`;
    const folder = `/mnt/os${agentFolder}`;
    await controlling(async () => {
      await expectErrors([
        [`cat /mnt/os${program.tokenFile}`, outside],
        ['cat /mnt/os/proc/self/environ', outside],
        ['ls /mnt/os/etc', outside],
        [`write ${os}/outside/file changed`, outside],
        [`cp ${folder}/notes ${os}/outside/copied`, outside],
        [`cp ${os}/outside/file ${folder}/copied`, outside],
        [`run ${os}/outside/script.lua`, outside],
        [`zip open ${os}/outside/file /mnt/zip/outside`, outside],
        // The default folder is read-only to agents.
        [`write ${folder}/notes changed`, readOnly],
        [`mkdir ${folder}/made`, readOnly],
        [`mkzip ${folder} ${folder}/out.zip`, readOnly],
        // Only a person widens the folders.
        ['write /settings/mcp/host-folders /', 'MCP cannot change its own service; release control and stop it locally'],
      ]);
      await expectErrors([
        [raised(`io.open('${work}/outside/file')`), outside],
        [raised(`io.open('${agentFolder}/notes', 'w')`), readOnly],
        [raised(`os.execute('cat /etc/shadow')`), outside],
        [raised(`io.popen('id')`), outside],
      ], 'lua');
    });
    assert.equal(readFileSync(join(work, 'outside', 'file'), 'utf8'), 'outside\n');
    assert.equal(readFileSync(join(agentFolder, 'notes'), 'utf8'), 'for the agent\n');
    for (const made of [join(work, 'outside', 'copied'), join(agentFolder, 'copied'), join(agentFolder, 'made'),
      join(agentFolder, 'out.zip')]) {
      assert.ok(!existsSync(made), `${made} was made`);
    }

    // A person marks the folder writable: the same steps are made inside it, and still
    // nothing outside.
    await program.command("write /settings/mcp/host-folders '$XDG_DATA_HOME/tavrin-console/agent:rw'");
    await controlling(async () => {
      await expectErrors([
        [`write ${folder}/notes changed`, ''],
        [`mkdir ${folder}/made`, ''],
        [`cp ${folder}/notes ${folder}/copied`, ''],
        [`cp ${folder}/notes ${os}/outside/copied`, outside],
        [`mkzip ${os}/outside ${folder}/out.zip`, `zip: ${outside}`],
      ]);
      await expectErrors([
        [`local f = assert(io.open('${agentFolder}/lua', 'w')) f:write('by lua') f:close()`, ''],
        [raised(`io.open('${work}/outside/lua', 'w')`), outside],
      ], 'lua');
    });
    assert.equal(readFileSync(join(agentFolder, 'copied'), 'utf8'), 'changed');
    assert.equal(readFileSync(join(agentFolder, 'lua'), 'utf8'), 'by lua');
    assert.ok(statSync(join(agentFolder, 'made')).isDirectory());
    for (const made of [join(work, 'outside', 'copied'), join(work, 'outside', 'lua'), join(agentFolder, 'out.zip')]) {
      assert.ok(!existsSync(made), `${made} was made`);
    }
  });

  test('the console keeps the host at every level, less the program\'s own files below root', async () => {
    const exeDir = `/mnt/os${dirname(exe)}`;
    // The folder the executable loads its libraries from (its RUNPATH), the build's.
    const libraries = `/mnt/os${process.env.TAVRIN_LIBRARIES}`;
    const source = `/mnt/os${work}/outside/file`;
    const before = statSync(exe);

    // At root: the token file, this process's memory map and the executable's folder.
    assert.equal(await program.command(`cat /mnt/os${program.tokenFile}`), `${program.token}\n`);
    assert.match(await program.command('cat /mnt/os/proc/self/status'), /^Name:/);
    await program.command(`cp ${source} ${exeDir}/libroot.so`);
    assert.equal(readFileSync(join(work, 'exe', 'libroot.so'), 'utf8'), 'outside\n');
    await program.command(`rm ${exeDir}/libroot.so`);

    assert.match(await program.command('su user'), /privilege: user/);
    const refusals = [
      [`cat /mnt/os${program.tokenFile}`, own(`/mnt/os${program.tokenFile}`)],
      ['cat /mnt/os/proc/self/environ', own('/mnt/os/proc/self/environ')],
      ['cat /mnt/os/proc/self/mem', own('/mnt/os/proc/self/mem')],
      ['cat /mnt/os/proc/thread-self/environ', own('/mnt/os/proc/thread-self/environ')],
      [`cp ${source} ${exeDir}/libevil.so`, own(`${exeDir}/libevil.so`)],
      [`cp ${source} ${exeDir}/tavrin-console`, own(`${exeDir}/tavrin-console`)],
      [`cp ${source} ${libraries}/libevil.so`, own(`${libraries}/libevil.so`)],
      ['write /settings/mcp/host-folders /', 'you may not write this — it needs root'],
    ];
    for (const [line, text] of refusals) {
      // A refusal goes to the error output, which the output's mark does not order.
      const from = program.err.length;
      assert.equal(await program.command(line), '', line);
      await within(5000, `'${text}' for '${line}'`, () => program.err.slice(from).includes(text));
    }
    assert.ok(!existsSync(join(work, 'exe', 'libevil.so')));
    assert.ok(!existsSync(join(process.env.TAVRIN_LIBRARIES, 'libevil.so')));
    const after = statSync(exe);
    assert.deepEqual([after.size, after.mtimeMs, after.ino], [before.size, before.mtimeMs, before.ino]);
    // The rest of the host stays the person's.
    assert.equal(await program.command(`cat ${source}`), 'outside\n');
  });
});
