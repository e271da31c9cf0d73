// A real client of both protocols: tus-js-client, run in node, uploads through a proxy that
// cuts the connection twice in the middle of the content; the upload resumes from the
// server's offset each time and the file ends byte-identical.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {test} from "node:test";
import * as tus from "tus-js-client";

import {cuttingProxy} from "./cutting-proxy.mjs";
import {startServer} from "./harness.mjs";

function upload(file, endpoint, protocol) {
  return new Promise((resolve, reject) => {
    const retries = [];
    const request = new tus.Upload(file, {
      endpoint,
      protocol,
      metadata: {filename: "clip.bin"},
      // Retries come at once: the proxy has already cut, nothing is to be waited for.
      retryDelays: [0, 0, 0, 0, 0],
      onError: reject,
      onShouldRetry: err => {
        retries.push(err.message);
        return true;
      },
      onSuccess: () => resolve(retries),
    });
    request.start();
  });
}

for (const protocol of ["tus-v1", "ietf-draft-05"]) {
  test(`tus-js-client (${protocol}) resumes after two cuts and the file is whole`, async () => {
    const server = await startServer({files: {"docs/": null}});
    const size = 8 << 20;
    const file = crypto.randomBytes(size);
    const proxy = await cuttingProxy(server.port);
    proxy.arm([size / 4, (size * 3) / 4]);
    try {
      const endpoint = `http://127.0.0.1:${proxy.port}/docs/clip.bin`;
      const retries = await upload(file, endpoint, protocol);
      assert.equal(proxy.cuts, 2);
      assert.equal(retries.length, 2, retries.join("\n"));
      // Each retry went on from the server's offset: the content went through about once, and
      // what a cut loses in flight is sent again; starting over would have sent it twice.
      assert.ok(proxy.forwarded() < size * 1.5, `${proxy.forwarded()} bytes for ${size}`);
      const stored = fs.readFileSync(path.join(server.root, "docs", "clip.bin"));
      assert.equal(stored.length, size);
      assert.ok(stored.equals(file), "the stored file differs from the one sent");
      // Nothing but the file: the staging folder holds no part any more.
      assert.deepEqual(fs.readdirSync(path.join(server.root, "docs")), ["clip.bin"]);
      const staging = path.join(server.root, ".tarnu-uploads");
      assert.deepEqual(fs.readdirSync(staging).filter(n => n.endsWith(".part")), []);
    } finally {
      proxy.server.close();
      await server.close();
    }
  });
}
