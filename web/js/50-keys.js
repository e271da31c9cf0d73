// The key map, by physical key code. The first step that applies ends the handling.

const keys = (() => {
  const picKeys = {
    ArrowLeft: () => viewers.picsNav(false),
    ArrowUp: () => viewers.picsNav(false),
    Enter: () => viewers.picsNav(true),
    Tab: () => viewers.picsNav(true),
    ArrowRight: () => viewers.picsNav(true),
    ArrowDown: () => viewers.picsNav(true),
  };

  const videoKeys = {
    ArrowUp: () => viewers.videoSound(true),
    ArrowDown: () => viewers.videoSound(false),
    ArrowRight: () => viewers.videoFf(true),
    ArrowLeft: () => viewers.videoFf(false),
    KeyF: () => viewers.videoFs(),
  };

  // Ctrl or Meta without Shift. Entries marked inRo also act in read-only mode; the others are
  // swallowed there.
  const ctrlKeys = {
    KeyC: {run: () => navigation.cpPath()},
    KeyH: {run: () => navigation.helpToggle()},
    KeyX: {run: () => operations.onCut()},
    KeyR: {run: () => navigation.refresh(), inRo: true},
    KeyV: {run: () => operations.ensureMove() && operations.onPaste()},
    Backspace: {run: e => operations.rm(e)},
    KeyE: {run: e => operations.rename(e)},
    KeyM: {run: () => operations.mkdirBtn()},
    KeyU: {run: () => clickUpload.click()},
    Enter: {run: () => dlSelected(), inRo: true},
    ArrowRight: {run: () => dlSelected(), inRo: true},
  };

  const plainKeys = {
    Tab: () => cursor.moveArrow(true),
    ArrowDown: () => cursor.moveArrow(true),
    ArrowUp: () => cursor.moveArrow(false),
    Enter: () => navigation.onClickLink(),
    ArrowRight: () => navigation.onClickLink(),
    ArrowLeft: () => navigation.prevPage(location.href + '../'),
    PageDown: () => cursor.movePage(false),
    PageUp: () => cursor.movePage(true),
    Space: e => cursor.movePage(e.shiftKey),
  };

  function dlSelected() {
    const a = cursor.getASelected();
    if (a) {
      operations.dl(a);
    }
  }

  function onKeyDown(e) {
    const code = e.code;
    if (code === 'Escape') {
      operations.resetBackgroundLinks();
      viewers.quitAll();
      return;
    }
    if (overlays.help.isOpen()) {
      e.preventDefault();
      navigation.helpOff();
      return;
    }
    if (overlays.editor.isOpen()) {
      return;
    }
    if (overlays.pics.isOpen()) {
      if (picKeys[code]) {
        e.preventDefault();
        picKeys[code]();
      }
      return;
    }
    if (overlays.video.isOpen()) {
      if (videoKeys[code]) {
        e.preventDefault();
        videoKeys[code]();
      }
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && ctrlKeys[code]) {
      e.preventDefault();
      const key = ctrlKeys[code];
      if (!window.ro || key.inRo) {
        key.run(e);
      }
      return;
    }
    if (plainKeys[code]) {
      e.preventDefault();
      plainKeys[code](e);
      return;
    }
    if (/^Key[A-Z]$/.test(code) && !e.ctrlKey && !e.metaKey) {
      cursor.typeToFind(code);
    }
  }

  return {onKeyDown};
})();
