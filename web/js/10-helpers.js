// Elements the script works with, what shows and hides them, badges, and storage that may be
// missing. Each later file holds one named part of the page; the parts call one another
// through the names they return.

const linkTable = document.getElementById('linkTable');
const heading = document.querySelector('h1');
const titleElement = document.querySelector('title');
const helpBox = document.getElementById('help');
const closeIcon = document.getElementById('quitAll');
const toast = document.getElementById('toast');
const editor = document.getElementById('text-editor');
const dropGrid = document.getElementById('drop-grid');
const clickUpload = document.getElementById('clickupload');
const picsBox = document.getElementById('pics');
const picsHolder = document.getElementById('picsHolder');
const videoBox = document.getElementById('video');
const videoHolder = document.getElementById('videoHolder');
const upBarName = document.getElementById('upBarName');
const upBarPc = document.getElementById('upBarPc');
const okBadge = document.getElementById('ok');
const sadBadge = document.getElementById('sad');

// An element shown and hidden through its inline display value: `display` while shown, "none"
// while hidden. An overlay's mode is that value, so whether it is open is read back from it.
function overlay(element, display) {
  return {
    show() {
      element.style.display = display;
    },
    hide() {
      element.style.display = 'none';
    },
    isOpen() {
      return element.style.display === display;
    },
  };
}

const overlays = {
  help: overlay(helpBox, 'block'),
  editor: overlay(editor, 'block'),
  pics: overlay(picsBox, 'flex'),
  video: overlay(videoBox, 'flex'),
};

// What shows or hides with the overlays, and the parts of the page that come and go on their
// own: the drop zone and the upload bar.
const listing = overlay(linkTable, 'table');
const closeButton = overlay(closeIcon, 'block');
const saveFailed = overlay(toast, 'block');
const dropZone = overlay(dropGrid, 'flex');
const upBarParts = [overlay(upBarName, 'block'), overlay(upBarPc, 'block')];

// A 1x1 fully transparent PNG, shown by the picture viewer when it is closed.
const emptyPicture = 'data:image/png;base64,' +
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=';

// Restarts the badge's fade from the beginning, even when it is still running.
function flicker(w) {
  w.classList.remove('runFade');
  void w.offsetWidth;
  w.classList.add('runFade');
}

// Local storage may be disabled or missing (private mode, blocked site data): the page then
// simply remembers nothing.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // nothing to remember then
  }
}
