// The viewers: text editor with autosave, picture viewer, audio and video player.

const textTypes = ['.txt', '.rtf', '.md', '.markdown', '.log', '.yaml', '.yml'];
const picTypes = ['.jpg', '.jpeg', '.png', '.gif'];
const videosTypes = ['.mp4', '.webm', '.ogv', '.ogg', '.mp3', '.flac', '.wav'];

// Larger files are downloaded instead: the editor holds the whole text and sends it every 5 s.
const maxEditedSize = 5 * 1024 * 1024;

const cantSave = 'cant save!\r\nleave window open to resume saving\r\nwhen connection back up';

let fileEdited = '';
// What the editor loaded: the file's bytes, the text as loaded, and whether its lines end in
// CR LF. A text area reports every line end as LF; saving puts the file's own back.
let editedOriginal = null;
// Counts the editor's openings and closings: the answer to a save sent in an earlier session
// no longer concerns the editor.
let editSession = 0;
window.padTimer = null;

function matchesType(text, types) {
  if (!text) {
    return false;
  }
  const lower = String(text).toLowerCase();
  return types.some(t => lower.includes(t));
}

function isTextFile(name) {
  return matchesType(name, textTypes);
}

// Both look at an entry's name (entryName), never at the folders of its address.
function isPic(name) {
  return matchesType(name, picTypes);
}

function isVideo(name) {
  return matchesType(name, videosTypes);
}

function isEditorMode() {
  return isShown(editor, 'block');
}

function isPicMode() {
  return isShown(picsBox, 'flex');
}

function isVideoMode() {
  return isShown(videoBox, 'flex');
}

function showOverlay(box, display) {
  linkTable.style.display = 'none';
  closeIcon.style.display = 'block';
  box.style.display = display;
}

// Reads a row's file for the editor; false when it cannot be read, 'large' when it is too big.
async function readForEditor(a) {
  try {
    const res = await request(a.href, {
      headers: {'pragma': 'no-cache', 'cache-control': 'no-cache'},
    });
    if (Number(res.headers.get('content-length')) > maxEditedSize) {
      res.body && res.body.cancel();
      return 'large';
    }
    const bytes = await res.arrayBuffer();
    if (bytes.byteLength > maxEditedSize) {
      return 'large';
    }
    return bytes;
  } catch {
    return false;
  }
}

async function padOn(a) {
  let name;
  let text = '';
  let original = null;
  if (a) {
    const bytes = await readForEditor(a);
    if (bytes === 'large') {
      dl(a);
      return;
    }
    if (!bytes) {
      alert('cant read file');
      return;
    }
    name = linkName(a);
    text = new TextDecoder('utf-8', {ignoreBOM: true}).decode(bytes);
    const crlf = (text.match(/\r\n/g) || []).length;
    const lf = (text.match(/\n/g) || []).length;
    original = {bytes: bytes, text: text.replace(/\r\n?/g, '\n'), crlf: crlf > 0 && crlf * 2 >= lf};
  } else {
    name = prompt('new filename', '');
    if (!name) {
      return;
    }
    if (!isTextFile(name)) {
      name += '.txt';
    }
    if (isDupe(name)) {
      return;
    }
  }
  if (isEditorMode()) {
    return;
  }
  editSession += 1;
  fileEdited = name;
  editedOriginal = original;
  editor.value = text;
  console.log('editing file', name);
  setCursorTo(name);
  showOverlay(editor, 'block');
  editor.focus();
  updateLeaveGuard();
  clearInterval(window.padTimer);
  window.padTimer = setInterval(() => saveText(false), 5000);
  pushSoftState('?editor=' + encodeName(name));
}

// Reopens the editor named in the address, after a reload.
function reopenEditor() {
  const address = decode(location.href.replace('?editor=', ''));
  padOn(allA.find(a => decode(a.href) === address));
}

// The bytes to store: the file unchanged when the text is, else the text with the file's own
// line ends.
function editedBytes() {
  const text = editor.value;
  if (editedOriginal && text === editedOriginal.text) {
    return editedOriginal.bytes;
  }
  return editedOriginal && editedOriginal.crlf ? text.replace(/\n/g, '\r\n') : text;
}

// A save counts only when the server answers 2xx. A refused save is a failed one: the toast
// shows and, when closing, the alert; the editor then stays open with its text and the
// autosave timer keeps trying.
function saveText(quitting) {
  // A file part, not a plain field: the browser sends its bytes exactly as given.
  const form = new FormData();
  form.append(fileEdited, new Blob([editedBytes()], {type: 'text/plain'}));
  const dest = encodeURIComponent(cleanPath(currentFolderPath() + fileEdited));
  const session = editSession;
  return upload(0, form, dest).then(() => {
    if (session !== editSession) {
      return;
    }
    toast.style.display = 'none';
    if (quitting) {
      editSession += 1;
      clearInterval(window.padTimer);
      window.padTimer = null;
      resetView();
      updateLeaveGuard();
      softPrev();
      refresh();
    }
  }, err => {
    if (session !== editSession) {
      return;
    }
    console.log('save failed:', err.message);
    toast.style.display = 'block';
    if (quitting) {
      alert(cantSave);
    }
  });
}

function padOff() {
  if (!isEditorMode()) {
    return;
  }
  saveText(true);
  return true;
}

function picsOn(href) {
  imgsIndex = Math.max(0, allImgs.findIndex(i => i.includes(href)));
  showOverlay(picsBox, 'flex');
  pushSoftState(encodeName(baseName(decode(href))));
  setImage();
  return true;
}

function setImage() {
  const href = allImgs[imgsIndex];
  if (!href) {
    return;
  }
  picsHolder.src = href;
  const name = baseName(decode(href));
  setCursorTo(name);
  history.replaceState(null, '', folderAddress() + encodeName(name));
}

function picsOff() {
  if (!isPicMode()) {
    return;
  }
  resetView();
  softPrev();
  return true;
}

function picsNav(down) {
  if (!isPicMode() || !allImgs.length) {
    return false;
  }
  if (down) {
    imgsIndex = imgsIndex + 1 < allImgs.length ? imgsIndex + 1 : 0;
  } else {
    imgsIndex = imgsIndex > 0 ? imgsIndex - 1 : allImgs.length - 1;
  }
  setImage();
  return true;
}

let swipeStartX = null;

function onSwipeStart(e) {
  swipeStartX = e.changedTouches[0].screenX;
}

function onSwipeEnd(e) {
  const x = e.changedTouches[0].screenX;
  if (swipeStartX === null || x === swipeStartX) {
    return;
  }
  picsNav(x < swipeStartX);
  swipeStartX = null;
}

let videoStart = 0;

function videoOn(src) {
  showOverlay(videoBox, 'flex');
  videoHolder.pause();
  videoStart = parseInt(storageGet('video-time' + src), 10) || 0;
  videoHolder.src = src;
  pushSoftState(encodeName(baseName(decode(src))));
  return true;
}

// The remembered position is applied once the new media's length is known.
function onVideoMetadata() {
  if (videoStart > 0) {
    videoHolder.currentTime = videoStart;
  }
  videoStart = 0;
}

function onVideoCanPlay() {
  const playing = videoHolder.play();
  if (playing) {
    playing.catch(err => console.log('cannot play', err));
  }
}

function videosOff() {
  if (!isVideoMode()) {
    return;
  }
  storageSet('video-time' + videoHolder.src, String(videoHolder.currentTime));
  resetView();
  softPrev();
  return true;
}

function videoFf(future) {
  videoHolder.currentTime += future ? 10 : -10;
}

// Volume moves in steps of 0.1; a step that would leave 0 to 1 is dropped.
function videoSound(up) {
  const volume = Math.round((videoHolder.volume + (up ? 0.1 : -0.1)) * 10) / 10;
  if (volume >= 0 && volume <= 1) {
    videoHolder.volume = volume;
  }
}

function videoFs() {
  if (videoBox.requestFullscreen) {
    videoBox.requestFullscreen().catch(err => console.log('no full screen', err));
  }
}

function quitAll() {
  return !!(helpOff() || picsOff() || videosOff() || padOff());
}

function resetView() {
  softStatePushed = false;
  linkTable.style.display = 'table';
  picsHolder.src = window.transparentPixel || emptyPicture;
  videoHolder.src = '';
  editor.style.display = 'none';
  picsBox.style.display = 'none';
  videoBox.style.display = 'none';
  closeIcon.style.display = 'none';
  scrollToArrow();
}
