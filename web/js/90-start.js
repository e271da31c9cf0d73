// Start-up: the names the markup calls, then init (called once the load handler has run).
function init() {
}

window.helpOff = function () {};
window.quitAll = function () { return false; };
window.titleClick = function () {};
window.displayPad = function () {};
window.mkdirBtn = function () {};
window.picsNav = function () { return false; };
window.rm = function () {};
window.rename = function () {};
window.onClickLink = function () { return false; };
window.setCursorTo = function () { return false; };
