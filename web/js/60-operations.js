// Changes to the shared folder: calls, new folder, rename, delete, cut and paste, moves by
// drag and drop, and downloads.

let cuts = [];
let draggingSrc = '';
window.clickToken = null;

function mkdirCall(path) {
  return call('mkdirp', [prependPath(path)]);
}

function rmCall(path) {
  return call('rm', [prependPath(path)]);
}

function mvCall(from, to) {
  return call('mv', [from, to]);
}

// The listing after a change the server refused or that never reached it: the failure badge,
// and the listing refreshed without the success badge, so the page shows what really happened.
function refreshAfterFailure() {
  flicker(sadBadge);
  return browseTo(location.href);
}

// Ends a change: done, the listing refreshes with the success badge; refused or failed, with
// the failure badge instead.
function afterChange(change) {
  return change.then(() => refresh(), err => {
    console.log('change failed:', err.message);
    return refreshAfterFailure();
  });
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
    afterChange(mkdirCall(name));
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
    afterChange(mvCall(prependPath(linkName(a)), prependPath(name)));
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
  afterChange(rmCall(decode(a.href)));
}

// A cut entry's path, lexically clean, so a folder's address is found with or without its
// final "/".
function cutPath(a) {
  return cleanPath(decode(a.href));
}

// Cutting the parent row would list the parent folder itself; it is left out.
function onCut() {
  const a = getASelected();
  if (!a || isParentRow(a)) {
    return;
  }
  a.classList.add('linkSelected');
  cuts.push(cutPath(a));
}

function ensureMove() {
  return confirm('move items?');
}

// Moves the cut entries one at a time, last cut first, each after the previous answer. A
// refused move does not stop the others; the paste then ends with the failure badge.
async function onPaste() {
  let refused = 0;
  while (cuts.length) {
    const path = cuts.pop();
    const sel = getASelected();
    const folder = currentFolderPath() + (isFolder(sel) ? linkName(sel) : '');
    try {
      await mvCall(path, folder + baseName(path));
    } catch (err) {
      console.log('move failed:', err.message);
      refused += 1;
    }
  }
  return refused ? refreshAfterFailure() : refresh();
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
      afterChange(mvCall(prependPath(draggingSrc), prependPath(linkName(target) + draggingSrc)));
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

// Set while dl clicks a link itself, so the table's click listener lets that click through.
let ownClick = false;

// Downloads a file under its own name, or a folder as an archive.
function dl(a) {
  ownClick = true;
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
    ownClick = false;
  }
}
