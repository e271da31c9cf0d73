// Changes to the shared folder: calls, new folder, rename, delete, cut and paste, moves by
// drag and drop, and downloads.

const operations = (() => {
  let cuts = [];
  let draggingSrc = '';
  // The pending rename of a click on an icon, which a double click cancels.
  let clickToken = null;

  function mkdirCall(path) {
    return requests.call('mkdirp', [paths.prependPath(path)]);
  }

  function rmCall(path) {
    return requests.call('rm', [paths.prependPath(path)]);
  }

  function mvCall(from, to) {
    return requests.call('mv', [from, to]);
  }

  // The listing after a change the server refused or that never reached it: the failure badge,
  // and the listing refreshed without the success badge, so the page shows what really happened.
  function refreshAfterFailure() {
    flicker(sadBadge);
    return navigation.browseTo(location.href);
  }

  // Ends a change: done, the listing refreshes with the success badge; refused or failed, with
  // the failure badge instead.
  function afterChange(change) {
    return change.then(() => navigation.refresh(), err => {
      console.log('change failed:', err.message);
      return refreshAfterFailure();
    });
  }

  function isDupe(t) {
    const dupe = navigation.rows().some(a => paths.linkName(a).replace(/\/$/, '') === t);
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
      return cursor.getASelected();
    }
    const row = e.target.closest('tr');
    return (row && row.querySelector('a.list-links')) || false;
  }

  // A click on an icon renames after 300 ms; a double click cancels that and deletes instead.
  function rename(e, commit) {
    if (window.ro) {
      return;
    }
    clearTimeout(clickToken);
    if (!commit) {
      clickToken = setTimeout(() => rename(e, true), 300);
      return;
    }
    const a = targetLink(e);
    if (!a || paths.isParentRow(a)) {
      return;
    }
    const name = prompt('rename to', paths.linkName(a));
    if (name && !isDupe(name)) {
      afterChange(mvCall(paths.prependPath(paths.linkName(a)), paths.prependPath(name)));
    }
  }

  function rm(e) {
    if (window.ro) {
      return;
    }
    clearTimeout(clickToken);
    const a = targetLink(e);
    if (!a || paths.isParentRow(a)) {
      return;
    }
    if (!confirm('Remove file?\n')) {
      return;
    }
    cursor.moveArrow(false);
    afterChange(rmCall(paths.decode(a.href)));
  }

  // A cut entry's path, lexically clean, so a folder's address is found with or without its
  // final "/".
  function cutPath(a) {
    return paths.cleanPath(paths.decode(a.href));
  }

  // Marks the cut entries among the listing's row links.
  function markCuts(links) {
    if (cuts.length) {
      for (const a of links) {
        if (cuts.includes(cutPath(a))) {
          a.classList.add('linkSelected');
        }
      }
    }
  }

  // Cutting the parent row would list the parent folder itself; it is left out.
  function onCut() {
    const a = cursor.getASelected();
    if (!a || paths.isParentRow(a)) {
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
      const sel = cursor.getASelected();
      const folder = paths.currentFolderPath() + (paths.isFolder(sel) ? paths.linkName(sel) : '');
      try {
        await mvCall(path, folder + paths.baseName(path));
      } catch (err) {
        console.log('move failed:', err.message);
        refused += 1;
      }
    }
    return refused ? refreshAfterFailure() : navigation.refresh();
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
    if (overlays.editor.isOpen() || overlays.pics.isOpen() || window.ro) {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    resetBackgroundLinks();
    if (draggingSrc) {
      const cell = dragCell(e.target);
      if (cell && cell.classList && paths.isFolder(cell.firstChild)) {
        cell.classList.add('highlight');
      }
      return;
    }
    dropZone.show();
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
    dropZone.hide();
    const cell = document.querySelector('.highlight');
    const target = cell && cell.firstChild;
    if (draggingSrc) {
      if (paths.isFolder(target) && ensureMove()) {
        const to = paths.linkName(target) + draggingSrc;
        afterChange(mvCall(paths.prependPath(draggingSrc), paths.prependPath(to)));
      }
    } else {
      for (const item of Array.from(e.dataTransfer.items)) {
        uploads.pushEntry(item);
      }
    }
    resetBackgroundLinks();
    draggingSrc = '';
  }

  function hideDropGrid() {
    dropZone.hide();
  }

  // Set while dl clicks a link itself, so the table's click listener lets that click through.
  let ownClick = false;

  function isOwnClick() {
    return ownClick;
  }

  // Downloads a file under its own name, or a folder as an archive.
  function dl(a) {
    ownClick = true;
    try {
      if (paths.isFolder(a)) {
        const href = a.getAttribute('href');
        a.href = window.extraPath + '/zip?zipPath=' +
          encodeURIComponent(paths.cleanFolderPath(paths.prependPath(paths.linkName(a)))) +
          '&zipName=' + encodeURIComponent(paths.linkName(a).slice(0, -1));
        a.click();
        a.setAttribute('href', href);
      } else {
        a.download = paths.linkName(a);
        a.click();
        a.removeAttribute('download');
      }
    } finally {
      ownClick = false;
    }
  }

  return {
    mkdirCall, refreshAfterFailure, isDupe, mkdirBtn, rename, rm, markCuts, onCut, ensureMove,
    onPaste, resetBackgroundLinks, onDragStart, onDragEnter, onDragOver, onDragEnd, onDrop,
    hideDropGrid, isOwnClick, dl,
  };
})();
