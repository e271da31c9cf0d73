// Start-up, background navigation between folders, history, heading path, help and clicks.
// The part holds the listing's row links, rebuilt on every start-up.

const navigation = (() => {
  let allA = [];
  let softStatePushed = false;

  function init() {
    allA = Array.from(linkTable.querySelectorAll('a.list-links'));
    viewers.listPictures(allA);
    softStatePushed = false;

    if (!cursor.setCursorTo(cursor.storeArrowGet())) {
      cursor.markDefaultRow();
    }
    setTitle();
    cursor.scrollToArrow();
    console.log('browsed to ' + location.href);

    operations.markCuts(allA);

    if (location.search.includes('?editor=') && !overlays.editor.isOpen()) {
      viewers.reopenEditor();
    }
  }

  // The row links of the listing shown, in document order.
  function rows() {
    return allA;
  }

  // Fetches another folder's page and swaps its table, title and heading into this page.
  async function browseTo(href, flickerDone, skipHistory) {
    try {
      const res = await requests.request(href);
      const text = await res.text();
      const doc = new DOMParser().parseFromString(text, 'text/html');
      const table = doc.getElementById('linkTable');
      const title = doc.querySelector('title');
      if (!table || !title) {
        throw new Error('no listing in the answer from ' + href);
      }
      linkTable.innerHTML = table.innerHTML;

      const newTitle = title.textContent;
      if (newTitle !== titleElement.textContent) {
        if (!skipHistory) {
          history.pushState(null, '', window.extraPath + paths.encodePath(newTitle));
        }
        titleElement.textContent = newTitle;
        heading.textContent = '.' + newTitle;
        setTitle();
      }
      init();
      if (flickerDone) {
        flicker(okBadge);
      }
    } catch (err) {
      console.log('cannot browse to ' + href, err);
      flicker(sadBadge);
    }
  }

  function refresh() {
    return browseTo(location.href, true);
  }

  // Turns the heading's text into one span per path segment, each holding its text only.
  function setTitle() {
    const pieces = heading.textContent.split('/');
    heading.replaceChildren(...pieces.map((piece, i) => {
      const span = document.createElement('span');
      span.textContent = i < pieces.length - 1 ? piece + '/' : piece;
      return span;
    }));
  }

  function titleClick(e) {
    const spans = Array.from(heading.children);
    const at = spans.indexOf(e && e.target);
    let path = '';
    if (at >= 0) {
      path = spans.slice(0, at + 1).map(s => s.textContent).join('').slice(1);
    }
    browseTo(location.origin + window.extraPath + paths.encodePath(path));
  }

  // Back and forward close an open overlay first; otherwise they show the folder now addressed.
  function prevPage(url, skipHistory) {
    if (viewers.quitAll()) {
      return;
    }
    if (url === location.origin + window.extraPath + '/../') {
      return;
    }
    browseTo(url, false, skipHistory);
  }

  function softPrev() {
    const href = location.href;
    history.replaceState(null, '', href.slice(0, href.lastIndexOf('/') + 1));
  }

  // One history entry per opened overlay; d is already encoded and relative to the folder.
  function pushSoftState(d) {
    if (softStatePushed) {
      return;
    }
    softStatePushed = true;
    const address = paths.folderAddress() + d;
    if (address !== location.href) {
      history.pushState(null, '', address);
    }
  }

  // An overlay has closed: the next one opened pushes its own history entry.
  function forgetSoftState() {
    softStatePushed = false;
  }

  function helpOn() {
    overlays.help.show();
    listing.hide();
  }

  function helpOff() {
    if (!overlays.help.isOpen()) {
      return;
    }
    overlays.help.hide();
    listing.show();
    return true;
  }

  function helpToggle() {
    if (!helpOff()) {
      helpOn();
    }
  }

  function cpPath() {
    const a = cursor.getASelected();
    if (!a) {
      return;
    }
    const area = document.createElement('textarea');
    area.value = a.href;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }

  // Click on a row link (with the event) or Enter/ArrowRight (without one).
  function onClickLink(e) {
    const a = e ? e.target.closest('a') : cursor.getASelected();
    if (!a) {
      return false;
    }
    if (e) {
      cursor.setCursorTo(paths.linkName(a));
    }
    const name = paths.entryName(a);
    if (e && e.ctrlKey) {
      operations.dl(a);
    } else if (paths.isFolder(a)) {
      browseTo(a.href);
    } else if (!window.ro && viewers.isTextFile(name) && !overlays.editor.isOpen()) {
      viewers.padOn(a);
    } else if (viewers.isPic(name) && !overlays.pics.isOpen()) {
      viewers.picsOn(a.href);
    } else if (viewers.isVideo(name) && !overlays.video.isOpen()) {
      viewers.videoOn(a.href);
    } else {
      operations.dl(a);
    }
    return false;
  }

  return {
    init, rows, browseTo, refresh, titleClick, prevPage, softPrev, pushSoftState, forgetSoftState,
    helpOff, helpToggle, cpPath, onClickLink,
  };
})();
