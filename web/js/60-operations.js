// Changes to the shared folder: calls, new folder, rename, delete, cut and paste, moves by
// drag and drop, and downloads. Every path sent is lexically clean, so a move into the parent
// folder names it plainly instead of through "..".

let cuts = [];
let draggingSrc = '';
window.clickToken = null;

function rpc(call, args, cb) {
  const paths = args.map(cleanPath);
  console.log('RPC', call, paths);
  fetch(location.origin + window.extraPath + '/rpc', {
    method: 'POST',
    credentials: 'include',
    headers: {'Content-Type': 'application/json;charset=UTF-8'},
    body: JSON.stringify({call: call, args: paths}),
  }).then(() => {
    if (cb) {
      cb();
    }
  }, () => flicker(sadBadge));
}

function mkdirCall(path, cb) {
  rpc('mkdirp', [prependPath(path)], cb);
}

function rmCall(path, cb) {
  rpc('rm', [prependPath(path)], cb);
}

function mvCall(from, to, cb) {
  rpc('mv', [from, to], cb);
}

// Posts one multipart body. The callbacks follow the sending of the body, not the answer:
// cbUpdate with {id, loaded} on each progress report, cbDone once it is all sent, cbErr when
// sending fails at the network level.
function upload(id, what, path, cbDone, cbErr, cbUpdate) {
  const xhr = new XMLHttpRequest();
  let settled = false;
  const done = () => {
    if (!settled) {
      settled = true;
      if (cbDone) {
        cbDone();
      }
    }
  };
  const failed = () => {
    if (!settled) {
      settled = true;
      if (cbErr) {
        cbErr();
      }
    }
  };
  xhr.open('POST', location.origin + window.extraPath + '/post');
  xhr.setRequestHeader('tarnu-path', path);
  xhr.upload.addEventListener('progress', e => {
    if (cbUpdate) {
      cbUpdate({id: id, loaded: e.loaded});
    }
  });
  xhr.upload.addEventListener('load', done);
  xhr.upload.addEventListener('error', failed);
  xhr.upload.addEventListener('abort', failed);
  xhr.addEventListener('error', failed);
  xhr.send(what);
}

function isDupe(t) {
  const dupe = allA.some(a => linkName(a).replace(/\/$/, '') === t);
  if (dupe) {
    alert(t + ' already already exists');
  }
  return dupe;
}

function mkdirBtn() {
  const name = prompt('new folder name', '');
  if (name && !isDupe(name)) {
    mkdirCall(name, refresh);
  }
}

// The entry an operation acts on: the selected one for a key, else the clicked icon's row.
function targetLink(e) {
  if (!e || e.key !== undefined || !e.target || !e.target.closest) {
    return getASelected();
  }
  const row = e.target.closest('tr');
  return (row && row.querySelector('a.list-links')) || false;
}

// A click on an icon renames after 300 ms; a double click cancels that and deletes instead.
function rename(e, commit) {
  if (window.ro) {
    return;
  }
  clearTimeout(window.clickToken);
  if (!commit) {
    window.clickToken = setTimeout(() => rename(e, true), 300);
    return;
  }
  const a = targetLink(e);
  if (!a || isParentRow(a)) {
    return;
  }
  const name = prompt('rename to', linkName(a));
  if (name && !isDupe(name)) {
    mvCall(prependPath(linkName(a)), prependPath(name), refresh);
  }
}

function rm(e) {
  if (window.ro) {
    return;
  }
  clearTimeout(window.clickToken);
  const a = targetLink(e);
  if (!a || isParentRow(a)) {
    return;
  }
  if (!confirm('Remove file?\n')) {
    return;
  }
  moveArrow(false);
  rmCall(decode(a.href), refresh);
}

// Cutting the parent row would list the parent folder itself; it is left out.
function onCut() {
  const a = getASelected();
  if (!a || isParentRow(a)) {
    return;
  }
  a.classList.add('linkSelected');
  cuts.push(prependPath(decode(a.href)));
}

function ensureMove() {
  return confirm('move items?');
}

// Moves the cut entries one at a time, last cut first, each after the previous answer.
function onPaste() {
  if (!cuts.length) {
    refresh();
    return;
  }
  const path = cuts.pop();
  const sel = getASelected();
  const folder = currentFolderPath() + (isFolder(sel) ? linkName(sel) : '');
  mvCall(path, folder + baseName(path), onPaste);
}

function resetBackgroundLinks() {
  for (const cell of document.querySelectorAll('.highlight')) {
    cell.classList.remove('highlight');
  }
}

// The cell a drag is over: a text node's cell, a link's cell, else the element itself.
function dragCell(target) {
  if (!target) {
    return null;
  }
  if (target.nodeType === Node.TEXT_NODE) {
    return target.parentNode && target.parentNode.parentNode;
  }
  if (target.tagName === 'A') {
    return target.parentNode;
  }
  return target;
}

function onDragStart(e) {
  draggingSrc = e.target.textContent || '';
}

function onDragEnter(e) {
  if (isEditorMode() || isPicMode() || window.ro) {
    return;
  }
  e.preventDefault();
  e.stopPropagation();
  resetBackgroundLinks();
  if (draggingSrc) {
    const cell = dragCell(e.target);
    if (cell && cell.classList && isFolder(cell.firstChild)) {
      cell.classList.add('highlight');
    }
    return;
  }
  dropGrid.style.display = 'flex';
  e.dataTransfer.dropEffect = 'copy';
}

function onDragOver(e) {
  e.preventDefault();
  e.stopPropagation();
}

function onDragEnd() {
  resetBackgroundLinks();
  // A drag of a row that ended outside the page must not make the next outside drop a move.
  draggingSrc = '';
}

function onDrop(e) {
  if (window.ro) {
    return;
  }
  e.preventDefault();
  e.stopPropagation();
  dropGrid.style.display = 'none';
  const cell = document.querySelector('.highlight');
  const target = cell && cell.firstChild;
  if (draggingSrc) {
    if (isFolder(target) && ensureMove()) {
      mvCall(prependPath(draggingSrc), prependPath(linkName(target) + draggingSrc), refresh);
    }
  } else {
    for (const item of Array.from(e.dataTransfer.items)) {
      pushEntry(item);
    }
  }
  resetBackgroundLinks();
  draggingSrc = '';
}

function hideDropGrid() {
  dropGrid.style.display = 'none';
}

// Downloads a file under its own name, or a folder as an archive.
function dl(a) {
  const handler = a.onclick;
  a.onclick = null;
  try {
    if (isFolder(a)) {
      const href = a.getAttribute('href');
      a.href = window.extraPath + '/zip?zipPath=' +
        encodeURIComponent(cleanFolderPath(prependPath(linkName(a)))) +
        '&zipName=' + encodeURIComponent(linkName(a).slice(0, -1));
      a.click();
      a.setAttribute('href', href);
    } else {
      a.download = linkName(a);
      a.click();
      a.removeAttribute('download');
    }
  } finally {
    a.onclick = handler;
  }
}
