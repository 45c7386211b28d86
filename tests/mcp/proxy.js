// A loopback proxy for a client that sends no token: it adds the bearer header and
// names the server in Host, and in Origin where the client named the proxy, so the
// server's gate judges each request as if it came straight from that client.
//
// It ends no session: a client that never ends its sessions (as the conformance suite's
// does) has to be served by the server's own eviction of sessions not in use.
import { createServer, request } from 'node:http';

function send(target, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const outgoing = request({ host: target.hostname, port: target.port, method, path, headers }, resolve);
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

export async function startProxy(target, token) {
  const server = createServer(async (incoming, answer) => {
    try {
      const chunks = [];
      for await (const chunk of incoming) chunks.push(chunk);
      const body = Buffer.concat(chunks);
      // Only the proxy's own names are mapped; any other host or origin reaches the server as sent.
      const port = incoming.socket.localPort;
      const own = [`127.0.0.1:${port}`, `localhost:${port}`];
      const headers = { ...incoming.headers, authorization: `Bearer ${token}` };
      if (own.includes(headers.host?.toLowerCase())) headers.host = target.host;
      if (own.some((name) => headers.origin?.toLowerCase() === `http://${name}`)) headers.origin = `http://${target.host}`;

      const reply = await send(target, incoming.method, incoming.url, headers, body);
      answer.writeHead(reply.statusCode, reply.headers);
      reply.pipe(answer);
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
