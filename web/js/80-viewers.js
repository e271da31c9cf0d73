// The viewers: text editor with autosave, picture viewer, audio and video player.

const viewers = (() => {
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
  // The autosave timer, running while the editor is open.
  let padTimer = null;
  // The addresses of the listing's pictures, in its order, and the position of the one shown.
  let allImgs = [];
  let imgsIndex = 0;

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

  // A new listing: the pictures among its row links, the first of them to show first.
  function listPictures(links) {
    allImgs = links.filter(a => !paths.isFolder(a) && isPic(paths.entryName(a))).map(a => a.href);
    imgsIndex = 0;
  }

  // Shows one of the viewers' overlays over the listing, with the close icon.
  function showOverlay(view) {
    listing.hide();
    closeButton.show();
    view.show();
  }

  // Reads a row's file for the editor; false when it cannot be read, 'large' when it is too big.
  async function readForEditor(a) {
    try {
      const res = await requests.request(a.href, {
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
        operations.dl(a);
        return;
      }
      if (!bytes) {
        alert('cant read file');
        return;
      }
      name = paths.linkName(a);
      text = new TextDecoder('utf-8', {ignoreBOM: true}).decode(bytes);
      const crlf = (text.match(/\r\n/g) || []).length;
      const lf = (text.match(/\n/g) || []).length;
      original = {bytes: bytes, text: text.replace(/\r\n?/g, '\n'),
                  crlf: crlf > 0 && crlf * 2 >= lf};
    } else {
      name = prompt('new filename', '');
      if (!name) {
        return;
      }
      if (!isTextFile(name)) {
        name += '.txt';
      }
      if (operations.isDupe(name)) {
        return;
      }
    }
    if (overlays.editor.isOpen()) {
      return;
    }
    editSession += 1;
    fileEdited = name;
    editedOriginal = original;
    editor.value = text;
    console.log('editing file', name);
    cursor.setCursorTo(name);
    showOverlay(overlays.editor);
    editor.focus();
    uploads.updateLeaveGuard();
    clearInterval(padTimer);
    padTimer = setInterval(() => saveText(false), 5000);
    navigation.pushSoftState('?editor=' + paths.encodeName(name));
  }

  // Reopens the editor named in the address, after a reload.
  function reopenEditor() {
    const address = paths.decode(location.href.replace('?editor=', ''));
    padOn(navigation.rows().find(a => paths.decode(a.href) === address));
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
    const dest = encodeURIComponent(paths.cleanPath(paths.currentFolderPath() + fileEdited));
    const session = editSession;
    return requests.upload(0, form, dest).then(() => {
      if (session !== editSession) {
        return;
      }
      saveFailed.hide();
      if (quitting) {
        editSession += 1;
        clearInterval(padTimer);
        padTimer = null;
        resetView();
        uploads.updateLeaveGuard();
        navigation.softPrev();
        navigation.refresh();
      }
    }, err => {
      if (session !== editSession) {
        return;
      }
      console.log('save failed:', err.message);
      saveFailed.show();
      if (quitting) {
        alert(cantSave);
      }
    });
  }

  function padOff() {
    if (!overlays.editor.isOpen()) {
      return;
    }
    saveText(true);
    return true;
  }

  function picsOn(href) {
    imgsIndex = Math.max(0, allImgs.findIndex(i => i.includes(href)));
    showOverlay(overlays.pics);
    navigation.pushSoftState(paths.encodeName(paths.baseName(paths.decode(href))));
    setImage();
    return true;
  }

  function setImage() {
    const href = allImgs[imgsIndex];
    if (!href) {
      return;
    }
    picsHolder.src = href;
    const name = paths.baseName(paths.decode(href));
    cursor.setCursorTo(name);
    history.replaceState(null, '', paths.folderAddress() + paths.encodeName(name));
  }

  function picsOff() {
    if (!overlays.pics.isOpen()) {
      return;
    }
    resetView();
    navigation.softPrev();
    return true;
  }

  function picsNav(down) {
    if (!overlays.pics.isOpen() || !allImgs.length) {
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
    showOverlay(overlays.video);
    videoHolder.pause();
    videoStart = parseInt(storageGet('video-time' + src), 10) || 0;
    videoHolder.src = src;
    navigation.pushSoftState(paths.encodeName(paths.baseName(paths.decode(src))));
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
    if (!overlays.video.isOpen()) {
      return;
    }
    storageSet('video-time' + videoHolder.src, String(videoHolder.currentTime));
    resetView();
    navigation.softPrev();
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
    return !!(navigation.helpOff() || picsOff() || videosOff() || padOff());
  }

  function resetView() {
    navigation.forgetSoftState();
    listing.show();
    picsHolder.src = window.transparentPixel || emptyPicture;
    videoHolder.src = '';
    overlays.editor.hide();
    overlays.pics.hide();
    overlays.video.hide();
    closeButton.hide();
    cursor.scrollToArrow();
  }

  return {
    isTextFile, isPic, isVideo, listPictures, padOn, reopenEditor, picsOn, picsNav, onSwipeStart,
    onSwipeEnd, videoOn, onVideoMetadata, onVideoCanPlay, videoFf, videoSound, videoFs, quitAll,
  };
})();
