// Start-up: listeners and the page's names on the window. The load handler calls
// navigation.init() next.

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
  if (operations.isOwnClick()) {
    return;
  }
  if (hit(e, 'a.list-links', linkTable)) {
    e.preventDefault();
    navigation.onClickLink(e);
  } else if (hit(e, 'i.icon', linkTable)) {
    operations.rename(e);
  }
}

function onTableDblClick(e) {
  if (hit(e, 'i.icon', linkTable)) {
    operations.rm(e);
  }
}

// The browser's own menu still opens, on the row the cursor now marks.
function onTableContextMenu(e) {
  const a = hit(e, 'a.list-links', linkTable);
  if (a) {
    cursor.setCursorTo(paths.linkName(a));
  }
}

// The toolbar's buttons, by class; the toolbar is empty in read-only mode.
const toolbar = document.getElementById('icHolder');
const toolbarActions = [
  ['manualUp', () => clickUpload.click()],
  ['icon-large-pad', () => viewers.padOn()],
  ['icon-large-folder', () => operations.mkdirBtn()],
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
helpBox.addEventListener('click', () => navigation.helpOff());
closeIcon.addEventListener('click', () => viewers.quitAll());
heading.addEventListener('click', navigation.titleClick);
picsHolder.addEventListener('click', () => viewers.picsNav(true));

document.body.addEventListener('keydown', keys.onKeyDown);
window.onpopstate = () => navigation.prevPage(location.href, true);

document.addEventListener('dragstart', operations.onDragStart);
document.addEventListener('dragenter', operations.onDragEnter);
document.addEventListener('dragover', operations.onDragOver);
document.addEventListener('dragend', operations.onDragEnd);
document.addEventListener('drop', operations.onDrop);
dropGrid.addEventListener('dragleave', operations.hideDropGrid);
dropGrid.addEventListener('dragexit', operations.hideDropGrid);
dropGrid.addEventListener('dragend', operations.hideDropGrid);

clickUpload.addEventListener('change', uploads.onPickFiles);

picsBox.addEventListener('touchstart', viewers.onSwipeStart, {passive: true});
picsBox.addEventListener('touchend', viewers.onSwipeEnd, {passive: true});
videoHolder.addEventListener('loadedmetadata', viewers.onVideoMetadata);
videoHolder.addEventListener('canplay', viewers.onVideoCanPlay);

// The page's operations by name, for the console and for tests.
window.helpOff = navigation.helpOff;
window.quitAll = viewers.quitAll;
window.titleClick = navigation.titleClick;
window.displayPad = () => viewers.padOn();
window.mkdirBtn = operations.mkdirBtn;
window.picsNav = () => viewers.picsNav(true);
window.rm = operations.rm;
window.rename = operations.rename;
window.onClickLink = navigation.onClickLink;
window.setCursorTo = cursor.setCursorTo;
