// Paths and addresses: names in addresses, decoding, the current folder and clean paths.

const paths = (() => {
  const keptInNames = /^[A-Za-z0-9\-._~:@!$&'()*+,;=]$/;
  const utf8 = new TextEncoder();

  // Percent-encodes one name for an address path. Everything but the unreserved characters and
  // the reserved ones that cannot end or split a path segment is written as %XX per UTF-8 byte,
  // so "#", "?", "%" and spaces stay part of the name.
  function encodeName(name) {
    let out = '';
    for (const ch of name) {
      if (keptInNames.test(ch)) {
        out += ch;
        continue;
      }
      for (const b of utf8.encode(ch)) {
        out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
      }
    }
    return out;
  }

  // Encodes every "/"-separated segment of a path by the rule above.
  function encodePath(path) {
    return path.split('/').map(encodeName).join('/');
  }

  // Decodes every %XX of a text; escapes that are not valid UTF-8 become U+FFFD and a "%" that
  // is not followed by two hexadecimal digits stays as it is, so this never throws.
  function percentDecode(text) {
    return text.replace(/(%[0-9A-Fa-f]{2})+/g, run => {
      const bytes = new Uint8Array(run.length / 3);
      for (let i = 0; i < bytes.length; i++) {
        bytes[i] = parseInt(run.substr(i * 3 + 1, 2), 16);
      }
      return new TextDecoder().decode(bytes);
    });
  }

  // An absolute address with its percent-encoding decoded and the page's origin removed.
  function decode(address) {
    let text = String(address);
    if (text.startsWith(location.origin)) {
      text = text.slice(location.origin.length);
    }
    return percentDecode(text);
  }

  // The decoded path of the page's address; on a folder it begins and ends with "/".
  function currentPath() {
    return percentDecode(location.pathname);
  }

  // The decoded path of the folder shown, even while a viewer's address ends in a file's name.
  function currentFolderPath() {
    const path = currentPath();
    return path.slice(0, path.lastIndexOf('/') + 1);
  }

  // The folder's address as the browser holds it: origin and path up to the last "/", no query.
  function folderAddress() {
    const path = location.pathname;
    return location.origin + path.slice(0, path.lastIndexOf('/') + 1);
  }

  function prependPath(path) {
    return path.startsWith('/') ? path : currentFolderPath() + path;
  }

  // Lexical cleaning: "//" becomes "/", "." segments go, each ".." takes the segment before it
  // (never climbing above "/"), and no "/" ends the result unless it is "/".
  function cleanPath(path) {
    const parts = [];
    for (const seg of path.split('/')) {
      if (seg === '' || seg === '.') {
        continue;
      }
      if (seg === '..') {
        parts.pop();
      } else {
        parts.push(seg);
      }
    }
    return '/' + parts.join('/');
  }

  // The clean path of a folder, ending in "/".
  function cleanFolderPath(path) {
    const cleaned = cleanPath(path);
    return cleaned === '/' ? cleaned : cleaned + '/';
  }

  // The last name of a path, trailing "/" ignored.
  function baseName(path) {
    const cleaned = cleanPath(path);
    return cleaned.slice(cleaned.lastIndexOf('/') + 1);
  }

  function linkName(a) {
    return a.textContent;
  }

  // The entry's own name, which the type tests look at: the link's text, which is the last
  // segment of the entry's address decoded, without a folder's final "/". The folders above
  // the entry and the URL prefix are never part of it.
  function entryName(a) {
    return linkName(a).replace(/\/$/, '');
  }

  function isFolder(a) {
    return !!(a && a.href && linkName(a).endsWith('/'));
  }

  function isParentRow(a) {
    return linkName(a) === '../';
  }

  return {
    encodeName, encodePath, decode, currentFolderPath, folderAddress, prependPath, cleanPath,
    cleanFolderPath, baseName, linkName, entryName, isFolder, isParentRow,
  };
})();
