// Start-up: listeners and the page's names on the window. The load handler calls init() next.

// A folder asked for without its final "/" is listed as it is, but its rows' relative links
// would then resolve one folder too high: the address gets its "/" before anything uses it.
if (!location.pathname.endsWith('/')) {
  history.replaceState(null, '', location.pathname + '/' + location.search);
}

// The element of a kind an event landed on or in, when it lies within the box.
function hit(e, selector, box) {
  const el = e.target instanceof Element ? e.target.closest(selector) : null;
  return el && box.contains(el) ? el : null;
}

// Rows carry no handlers of their own: one listener per event on the table finds the link or
// the icon the event landed on. A click dl makes itself is let through to the browser.
function onTableClick(e) {
  if (ownClick) {
    return;
  }
  if (hit(e, 'a.list-links', linkTable)) {
    e.preventDefault();
    onClickLink(e);
  } else if (hit(e, 'i.icon', linkTable)) {
    rename(e);
  }
}

function onTableDblClick(e) {
  if (hit(e, 'i.icon', linkTable)) {
    rm(e);
  }
}

// The browser's own menu still opens, on the row the cursor now marks.
function onTableContextMenu(e) {
  const a = hit(e, 'a.list-links', linkTable);
  if (a) {
    setCursorTo(linkName(a));
  }
}

// The toolbar's buttons, by class; the toolbar is empty in read-only mode.
const toolbar = document.getElementById('icHolder');
const toolbarActions = [
  ['manualUp', () => clickUpload.click()],
  ['icon-large-pad', () => padOn()],
  ['icon-large-folder', () => mkdirBtn()],
];

function onToolbarClick(e) {
  const button = hit(e, '.ic', toolbar);
  const action = button && toolbarActions.find(([cls]) => button.classList.contains(cls));
  if (action) {
    action[1]();
  }
}

linkTable.addEventListener('click', onTableClick);
linkTable.addEventListener('dblclick', onTableDblClick);
linkTable.addEventListener('contextmenu', onTableContextMenu);
toolbar.addEventListener('click', onToolbarClick);
helpBox.addEventListener('click', () => helpOff());
closeIcon.addEventListener('click', () => quitAll());
heading.addEventListener('click', titleClick);
picsHolder.addEventListener('click', () => picsNav(true));

document.body.addEventListener('keydown', onKeyDown);
window.onpopstate = () => prevPage(location.href, true);

document.addEventListener('dragstart', onDragStart);
document.addEventListener('dragenter', onDragEnter);
document.addEventListener('dragover', onDragOver);
document.addEventListener('dragend', onDragEnd);
document.addEventListener('drop', onDrop);
dropGrid.addEventListener('dragleave', hideDropGrid);
dropGrid.addEventListener('dragexit', hideDropGrid);
dropGrid.addEventListener('dragend', hideDropGrid);

clickUpload.addEventListener('change', onPickFiles);

picsBox.addEventListener('touchstart', onSwipeStart, {passive: true});
picsBox.addEventListener('touchend', onSwipeEnd, {passive: true});
videoHolder.addEventListener('loadedmetadata', onVideoMetadata);
videoHolder.addEventListener('canplay', onVideoCanPlay);

// The page's operations by name, for the console and for tests.
window.helpOff = helpOff;
window.quitAll = quitAll;
window.titleClick = titleClick;
window.displayPad = () => padOn();
window.mkdirBtn = mkdirBtn;
window.picsNav = () => picsNav(true);
window.rm = rm;
window.rename = rename;
window.onClickLink = onClickLink;
window.setCursorTo = setCursorTo;
