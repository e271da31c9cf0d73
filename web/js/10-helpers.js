// Elements the script works with, badges, and storage that may be missing.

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

// A 1x1 fully transparent PNG, shown by the picture viewer when it is closed.
const emptyPicture = 'data:image/png;base64,' +
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=';

// Restarts the badge's fade from the beginning, even when it is still running.
function flicker(w) {
  w.classList.remove('runFade');
  void w.offsetWidth;
  w.classList.add('runFade');
}

function isShown(el, display) {
  return el.style.display === display;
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
