// The cursor: one marked row, remembered per folder, kept in view; page moves; type-to-find.

const cursor = (() => {
  let typedPath = '';
  let typedToken = null;

  // The folder's key: built from the folder part of the address, so the key stays the folder's
  // while a viewer's address ends in a file's name.
  function storeArrowKey() {
    const path = location.pathname;
    return 'last-selected' + window.extraPath + path.slice(0, path.lastIndexOf('/') + 1);
  }

  function storeArrow(name) {
    storageSet(storeArrowKey(), name);
  }

  function storeArrowGet() {
    return storageGet(storeArrowKey());
  }

  function getASelected() {
    const marker = linkTable.querySelector('.arrow-icon.arrow-selected');
    const a = marker && marker.closest('tr').querySelector('a');
    return a || false;
  }

  function markRow(a) {
    for (const marker of linkTable.querySelectorAll('.arrow-selected')) {
      marker.classList.remove('arrow-selected');
    }
    if (a) {
      a.closest('tr').querySelector('.arrow-icon').classList.add('arrow-selected');
    }
  }

  // The row a folder starts on: the first entry after "../", "../" when alone, else the first.
  function defaultLink() {
    const allA = navigation.rows();
    if (!allA.length) {
      return null;
    }
    if (paths.isParentRow(allA[0])) {
      return allA[1] || allA[0];
    }
    return allA[0];
  }

  function markDefaultRow() {
    markRow(defaultLink());
  }

  function setCursorTo(where) {
    const allA = navigation.rows();
    if (!where) {
      return false;
    }
    markRow(null);
    const a = allA.find(l => paths.linkName(l) === where || paths.linkName(l) === where + '/') ||
      defaultLink();
    if (!a) {
      return false;
    }
    markRow(a);
    scrollToArrow();
    storeArrow(where);
    return true;
  }

  function moveArrow(down) {
    const markers = Array.from(linkTable.querySelectorAll('.arrow-icon'));
    if (!markers.length) {
      return;
    }
    const i = markers.findIndex(m => m.classList.contains('arrow-selected'));
    let next;
    if (down) {
      next = i + 1 < markers.length ? i + 1 : 0;
    } else {
      next = i - 1 >= 0 ? i - 1 : markers.length - 1;
    }
    markRow(markers[next].closest('tr').querySelector('a'));
    const a = getASelected();
    if (a) {
      storeArrow(paths.linkName(a));
    }
    scrollToArrow();
  }

  // Steps 300 px at a time until the cursor row lies within the window. A row that cannot fit
  // (a window shorter than the row) would make the steps go back and forth, so the loop stops as
  // soon as the direction turns or the page no longer moves.
  function scrollToArrow() {
    const a = getASelected();
    if (!a) {
      return;
    }
    let lastStep = 0;
    for (;;) {
      const box = a.getBoundingClientRect();
      let step = 0;
      if (box.top < 0) {
        step = -300;
      } else if (box.bottom > window.innerHeight) {
        step = 300;
      }
      if (step === 0 || (lastStep !== 0 && step !== lastStep)) {
        return;
      }
      const before = window.scrollY;
      window.scrollBy({top: step, behavior: 'instant'});
      if (window.scrollY === before) {
        return;
      }
      lastStep = step;
    }
  }

  function isBelowWindow(a) {
    return a.getBoundingClientRect().bottom > window.innerHeight;
  }

  function isWithinWindow(a) {
    const box = a.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }

  function isCursorOn(a) {
    const sel = getASelected();
    return !!(sel && a && sel.href === a.href);
  }

  function movePage(up) {
    const allA = navigation.rows();
    if (linkTable.clientHeight <= window.innerHeight || !allA.length) {
      return;
    }
    const atTop = window.scrollY === 0;
    const atBottom = window.innerHeight + window.scrollY >= document.body.offsetHeight;
    const first = allA[0];
    const last = allA[allA.length - 1];
    const jump = window.innerHeight - 100;

    if (!up) {
      const below = allA.findIndex(isBelowWindow);
      const l = below > 0 ? allA[below - 1] : null;
      if (atTop && l && !isCursorOn(l)) {
        setCursorTo(paths.linkName(l));
        return;
      }
      if (atBottom && !isCursorOn(last)) {
        setCursorTo(paths.linkName(last));
        return;
      }
      if (l) {
        setCursorTo(paths.linkName(l));
        window.scrollBy({top: jump, behavior: 'instant'});
      }
      return;
    }

    const f = allA.find(isWithinWindow);
    if (atTop && !isCursorOn(first)) {
      setCursorTo(paths.linkName(first));
      return;
    }
    if (atBottom && f && !isCursorOn(f)) {
      setCursorTo(paths.linkName(f));
      return;
    }
    window.scrollBy({top: -jump, behavior: 'instant'});
    if (f) {
      setCursorTo(paths.linkName(f));
    }
  }

  // Letters by key position (US layout); a prefix match wins over a match anywhere in the name.
  function typeToFind(code) {
    const allA = navigation.rows();
    typedPath += code.slice(3).toLowerCase();
    clearTimeout(typedToken);
    typedToken = setTimeout(() => {
      typedPath = '';
    }, 1000);
    const names = allA.map(a => paths.linkName(a).toLowerCase());
    let i = names.findIndex(n => n.startsWith(typedPath));
    if (i < 0) {
      i = names.findIndex(n => n.includes(typedPath));
    }
    if (i >= 0) {
      setCursorTo(paths.linkName(allA[i]));
    }
  }

  return {
    storeArrowGet, getASelected, markDefaultRow, setCursorTo, moveArrow, scrollToArrow, movePage,
    typeToFind,
  };
})();
