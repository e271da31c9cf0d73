// The one road to the server. Every request gives a promise that resolves with the answer when
// its status is 2xx and rejects with a RequestError otherwise: an answer of any other status
// carries that status, and a request that got no answer (refused or cut connection) carries 0.

const requests = (() => {
  class RequestError extends Error {
    constructor(what, status) {
      super(status ? what + ' answered ' + status : what + ' got no answer');
      this.status = status;
    }
  }

  // A background request with the browser's credentials; GET unless options say otherwise.
  async function request(address, options) {
    let res;
    try {
      res = await fetch(address, {credentials: 'include', ...options});
    } catch {
      throw new RequestError(String(address), 0);
    }
    if (!res.ok) {
      if (res.body) {
        res.body.cancel().catch(() => {});
      }
      throw new RequestError(String(address), res.status);
    }
    return res;
  }

  // One file-operation call, its paths lexically clean, so a move into the parent folder names
  // it plainly instead of through "..".
  function call(name, args) {
    const cleaned = args.map(paths.cleanPath);
    console.log('RPC', name, cleaned);
    return request(location.origin + window.extraPath + '/rpc', {
      method: 'POST',
      headers: {'Content-Type': 'application/json;charset=UTF-8'},
      body: JSON.stringify({call: name, args: cleaned}),
    });
  }

  // Posts one multipart body to be stored at path (already percent-encoded). onProgress, when
  // given, gets {id, loaded} for each progress report of the sending. The promise settles when
  // the answer arrives or the connection fails, whichever comes first.
  function upload(id, what, path, onProgress) {
    return new Promise((resolve, reject) => {
      const label = 'upload of ' + decodeURIComponent(path);
      const xhr = new XMLHttpRequest();
      xhr.open('POST', location.origin + window.extraPath + '/post');
      xhr.setRequestHeader('tarnu-path', path);
      if (onProgress) {
        xhr.upload.addEventListener('progress', e => onProgress({id: id, loaded: e.loaded}));
      }
      xhr.addEventListener('load', () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          resolve(xhr);
        } else {
          reject(new RequestError(label, xhr.status));
        }
      });
      for (const type of ['error', 'abort', 'timeout']) {
        xhr.addEventListener(type, () => reject(new RequestError(label, 0)));
      }
      xhr.send(what);
    });
  }

  return {
    request, call, upload,
  };
})();
