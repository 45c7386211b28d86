// A loopback proxy for a client that sends no token: it adds the bearer header and
// names the server in Host, and in Origin where the client named the proxy, so the
// server's gate judges each request as if it came straight from that client.
//
// It ends no session: a client that never ends its sessions (as the conformance suite's
// does) has to be served by the server's own eviction of sessions not in use.
//
// With `closeStreamsAtInitialize`, a new initialize closes the event streams opened through
// the proxy before it. That is for the conformance suite, whose scenarios run one after
// another and which closes a scenario's client only when the scenario passes: the client
// of a failed one keeps its event stream open until the suite exits, and the server keeps
// a session whose agent listens on a stream, as it must for any agent waiting for events.
import { createServer, request } from 'node:http';

function send(target, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const outgoing = request({ host: target.hostname, port: target.port, method, path, headers }, resolve);
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

export async function startProxy(target, token, { closeStreamsAtInitialize = false } = {}) {
  const streams = new Set();
  const server = createServer(async (incoming, answer) => {
    try {
      const chunks = [];
      for await (const chunk of incoming) chunks.push(chunk);
      const body = Buffer.concat(chunks);
      if (closeStreamsAtInitialize && incoming.method === 'POST' && !incoming.headers['mcp-session-id'] &&
          /"method"\s*:\s*"initialize"/.test(body.toString('utf8'))) {
        for (const stream of streams) stream.destroy();
        streams.clear();
      }
      // Only the proxy's own names are mapped; any other host or origin reaches the server as sent.
      const port = incoming.socket.localPort;
      const own = [`127.0.0.1:${port}`, `localhost:${port}`];
      const headers = { ...incoming.headers, authorization: `Bearer ${token}` };
      if (own.includes(headers.host?.toLowerCase())) headers.host = target.host;
      if (own.some((name) => headers.origin?.toLowerCase() === `http://${name}`)) headers.origin = `http://${target.host}`;

      const reply = await send(target, incoming.method, incoming.url, headers, body);
      answer.writeHead(reply.statusCode, reply.headers);
      reply.pipe(answer);
      if (incoming.method === 'GET') {
        streams.add(reply);
        reply.on('close', () => streams.delete(reply));
      }
      answer.on('close', () => reply.destroy());
    } catch {
      answer.destroy();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return server;
}
