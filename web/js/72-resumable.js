// Large files go up as resumable uploads: created empty at the file's own address, then sent in
// appends from the offset the server holds. A cut connection is retried after growing pauses,
// each time from the offset the server reports, so the bytes sent again are at most those of
// the append under way. The upload's address is kept in local storage under the file's
// destination, size and date: choosing the same file again after a reload goes on from there.

const resumable = (() => {
  // Files larger than this go this way; smaller ones keep the plain form post.
  const threshold = 8 << 20;
  // Bytes per append: the server makes each durable before answering it.
  const appendSize = 16 << 20;
  // Pauses before each retry, in milliseconds; the upload is given up after the last.
  const pauses = [250, 500, 1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000];
  const protocol = {'Upload-Draft-Interop-Version': '10'};

  // The server refused the upload: retrying cannot help.
  class Refused extends Error {}

  function storeKey(file, dest) {
    return 'resumable-upload' + dest + '\n' + file.size + '\n' + file.lastModified;
  }

  function fileAddress(dest) {
    return location.origin + paths.cleanPath(dest).split('/').map(encodeURIComponent).join('/');
  }

  // One request; resolves with the answer whatever its status, rejects when none came.
  function send(method, address, headers, body, onProgress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, address);
      for (const [name, value] of Object.entries({...protocol, ...headers})) {
        xhr.setRequestHeader(name, value);
      }
      if (onProgress) {
        xhr.upload.addEventListener('progress', e => onProgress(e.loaded));
      }
      xhr.addEventListener('load', () => resolve(xhr));
      for (const type of ['error', 'abort', 'timeout']) {
        xhr.addEventListener(type, () => reject(new Error(method + ' ' + address + ' got no answer')));
      }
      xhr.send(body === undefined ? null : body);
    });
  }

  // A status that says the server will not take the upload: a client error other than a
  // conflict of offsets (which a retry resolves) or too many requests, or a full staging.
  function refusal(xhr, what) {
    const s = xhr.status;
    if ((s >= 400 && s < 500 && s !== 408 && s !== 409 && s !== 429) || s === 507) {
      return new Refused(what + ' answered ' + s);
    }
    return new Error(what + ' answered ' + s);
  }

  async function create(file, dest) {
    const xhr = await send('POST', fileAddress(dest), {
      'Upload-Complete': '?0', 'Upload-Length': String(file.size),
    });
    const where = xhr.getResponseHeader('Location');
    if (xhr.status !== 201 || !where) {
      throw refusal(xhr, 'creating the upload of ' + dest);
    }
    return new URL(where, location.origin).href;
  }

  // The offset the server holds, or null when the upload is gone (expired, cancelled).
  async function offsetOf(address) {
    const xhr = await send('HEAD', address, {});
    if (xhr.status === 404) {
      return null;
    }
    const offset = parseInt(xhr.getResponseHeader('Upload-Offset'), 10);
    if (xhr.status >= 300 || Number.isNaN(offset)) {
      throw refusal(xhr, 'asking for the offset');
    }
    return offset;
  }

  function pause(ms) {
    return new Promise(resolve => setTimeout(resolve, ms));
  }

  // Sends `file` to `dest` (a decoded path, URL prefix included); onLoaded gets the bytes of the
  // file the server holds or is being sent. Resolves once the file is in place; rejects when
  // the server refused it or the retries ran out.
  async function upload(file, dest, onLoaded) {
    const key = storeKey(file, dest);
    let address = storageGet(key);
    let offset = null;
    let retry = 0;
    for (;;) {
      try {
        if (address && offset === null) {
          offset = await offsetOf(address);
          if (offset === null) {
            storageRemove(key);
            address = null;
          }
        }
        if (!address) {
          address = await create(file, dest);
          storageSet(key, address);
          offset = 0;
        }
        for (;;) {
          onLoaded(offset);
          const end = Math.min(file.size, offset + appendSize);
          const last = end === file.size;
          const from = offset;
          const xhr = await send('PATCH', address, {
            'Upload-Offset': String(from), 'Upload-Complete': last ? '?1' : '?0',
            'Content-Type': 'application/partial-upload',
          }, file.slice(from, end), loaded => onLoaded(from + loaded));
          if (xhr.status >= 300) {
            offset = null;
            throw refusal(xhr, 'appending to ' + dest);
          }
          if (last) {
            storageRemove(key);
            onLoaded(file.size);
            return;
          }
          offset = end;
          retry = 0;
        }
      } catch (err) {
        if (err instanceof Refused) {
          storageRemove(key);
          throw err;
        }
        if (retry === pauses.length) {
          throw err;
        }
        console.log(err.message + '; trying again');
        await pause(pauses[retry]);
        retry += 1;
        offset = null;
      }
    }
  }

  return {threshold, upload};
})();
