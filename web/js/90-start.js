// Start-up: listeners and the names the markup calls. The load handler calls init() next.

// A folder asked for without its final "/" is listed as it is, but its rows' relative links
// would then resolve one folder too high: the address gets its "/" before anything uses it.
if (!location.pathname.endsWith('/')) {
  history.replaceState(null, '', location.pathname + '/' + location.search);
}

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
