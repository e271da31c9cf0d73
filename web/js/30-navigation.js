// Start-up, background navigation between folders, history, heading path, help and clicks.

let allA = [];
let allImgs = [];
let imgsIndex = 0;
let softStatePushed = false;

function init() {
  allA = Array.from(linkTable.querySelectorAll('a.list-links'));
  allImgs = allA.filter(a => !isFolder(a) && isPic(entryName(a))).map(a => a.href);
  imgsIndex = 0;
  softStatePushed = false;

  if (!setCursorTo(storeArrowGet())) {
    markDefaultRow();
  }
  setTitle();
  scrollToArrow();
  console.log('browsed to ' + location.href);

  if (cuts.length) {
    for (const a of allA) {
      if (cuts.includes(cutPath(a))) {
        a.classList.add('linkSelected');
      }
    }
  }

  if (location.search.includes('?editor=') && !isEditorMode()) {
    reopenEditor();
  }
}

// Fetches another folder's page and swaps its table, title and heading into this page.
async function browseTo(href, flickerDone, skipHistory) {
  try {
    const res = await request(href);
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
        history.pushState(null, '', window.extraPath + encodePath(newTitle));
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
  browseTo(location.origin + window.extraPath + encodePath(path));
}

// Back and forward close an open overlay first; otherwise they show the folder now addressed.
function prevPage(url, skipHistory) {
  if (quitAll()) {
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
  const address = folderAddress() + d;
  if (address !== location.href) {
    history.pushState(null, '', address);
  }
}

function isHelpMode() {
  return isShown(helpBox, 'block');
}

function helpOn() {
  helpBox.style.display = 'block';
  linkTable.style.display = 'none';
}

function helpOff() {
  if (!isHelpMode()) {
    return;
  }
  helpBox.style.display = 'none';
  linkTable.style.display = 'table';
  return true;
}

function helpToggle() {
  if (!helpOff()) {
    helpOn();
  }
}

function cpPath() {
  const a = getASelected();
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
  const a = e ? e.target.closest('a') : getASelected();
  if (!a) {
    return false;
  }
  if (e) {
    setCursorTo(linkName(a));
  }
  if (e && e.ctrlKey) {
    dl(a);
  } else if (isFolder(a)) {
    browseTo(a.href);
  } else if (!window.ro && isTextFile(entryName(a)) && !isEditorMode()) {
    padOn(a);
  } else if (isPic(entryName(a)) && !isPicMode()) {
    picsOn(a.href);
  } else if (isVideo(entryName(a)) && !isVideoMode()) {
    videoOn(a.href);
  } else {
    dl(a);
  }
  return false;
}
