// A loopback proxy for a client that sends no token: it adds the bearer header and
// names the server in Host, and in Origin where the client named the proxy, so the
// server's gate judges each request as if it came straight from that client.
//
// A client that never ends its sessions would meet the server's quota of eight after
// eight scenarios: an initialize answered 503 ends the oldest session the proxy saw
// made and is sent once more.
import { createServer, request } from 'node:http';

function send(target, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const outgoing = request({ host: target.hostname, port: target.port, method, path, headers }, resolve);
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

function isInitialize(body) {
  try {
    return JSON.parse(body.toString('utf8'))?.method === 'initialize';
  } catch {
    return false;
  }
}

export async function startProxy(target, token) {
  const sessions = [];  // ids of the sessions made through the proxy, oldest first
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

      const initialize = incoming.method === 'POST' && isInitialize(body);
      let reply = await send(target, incoming.method, incoming.url, headers, body);
      if (reply.statusCode === 503 && initialize && sessions.length > 0) {
        reply.resume();
        const oldest = sessions.shift();
        const ended = await send(target, 'DELETE', incoming.url,
          { host: target.host, authorization: `Bearer ${token}`, 'mcp-session-id': oldest });
        ended.resume();
        reply = await send(target, incoming.method, incoming.url, headers, body);
      }
      const made = reply.headers['mcp-session-id'];
      if (initialize && made && !sessions.includes(made)) sessions.push(made);
      if (incoming.method === 'DELETE') {
        const at = sessions.indexOf(incoming.headers['mcp-session-id']);
        if (at >= 0) sessions.splice(at, 1);
      }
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
