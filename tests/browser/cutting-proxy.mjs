// A loopback proxy for tests of uploads that must survive a dropped connection: it forwards
// both ways and counts the bytes clients send; armed with positions in that count, it closes
// the connection that carries each of them, after forwarding exactly the bytes before it.
import net from "node:net";

export async function cuttingProxy(port) {
  const cutsLeft = [];
  let forwarded = 0;
  const proxy = {
    cuts: 0,
    /// Bytes clients have sent through the proxy so far.
    forwarded: () => forwarded,
    /// Cuts when the count reaches each of `at`, counted from now.
    arm: at => cutsLeft.push(...at.map(n => forwarded + n)),
  };
  proxy.server = net.createServer(client => {
    const upstream = net.connect(port, "127.0.0.1");
    // The server's side closing ends the client's side once the answer is through; what the
    // client still sends then is dropped, as the server would have.
    upstream.on("error", () => upstream.destroy());
    upstream.on("close", () => client.end());
    client.on("error", () => client.destroy());
    client.on("close", () => upstream.destroy());
    client.on("end", () => upstream.end());
    upstream.on("data", chunk => client.write(chunk));
    client.on("data", chunk => {
      if (upstream.destroyed || upstream.writableEnded) {
        return;
      }
      if (cutsLeft.length > 0 && forwarded + chunk.length >= cutsLeft[0]) {
        const keep = cutsLeft.shift() - forwarded;
        forwarded += keep;
        proxy.cuts += 1;
        client.destroy();
        upstream.end(chunk.subarray(0, keep));
        return;
      }
      forwarded += chunk.length;
      upstream.write(chunk);
    });
  });
  await new Promise(resolve => proxy.server.listen(0, "127.0.0.1", resolve));
  proxy.port = proxy.server.address().port;
  proxy.url = p => `http://127.0.0.1:${proxy.port}${p}`;
  return proxy;
}
