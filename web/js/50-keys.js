// The key map, by physical key code. The first step that applies ends the handling.

const picKeys = {
  ArrowLeft: () => picsNav(false),
  ArrowUp: () => picsNav(false),
  Enter: () => picsNav(true),
  Tab: () => picsNav(true),
  ArrowRight: () => picsNav(true),
  ArrowDown: () => picsNav(true),
};

const videoKeys = {
  ArrowUp: () => videoSound(true),
  ArrowDown: () => videoSound(false),
  ArrowRight: () => videoFf(true),
  ArrowLeft: () => videoFf(false),
  KeyF: () => videoFs(),
};

// Ctrl or Meta without Shift. Entries marked inRo also act in read-only mode; the others are
// swallowed there.
const ctrlKeys = {
  KeyC: {run: () => cpPath()},
  KeyH: {run: () => helpToggle()},
  KeyX: {run: () => onCut()},
  KeyR: {run: () => refresh(), inRo: true},
  KeyV: {run: () => ensureMove() && onPaste()},
  Backspace: {run: e => rm(e)},
  KeyE: {run: e => rename(e)},
  KeyM: {run: () => mkdirBtn()},
  KeyU: {run: () => clickUpload.click()},
  Enter: {run: () => dlSelected(), inRo: true},
  ArrowRight: {run: () => dlSelected(), inRo: true},
};

const plainKeys = {
  Tab: () => moveArrow(true),
  ArrowDown: () => moveArrow(true),
  ArrowUp: () => moveArrow(false),
  Enter: () => onClickLink(),
  ArrowRight: () => onClickLink(),
  ArrowLeft: () => prevPage(location.href + '../'),
  PageDown: () => movePage(false),
  PageUp: () => movePage(true),
  Space: e => movePage(e.shiftKey),
};

function dlSelected() {
  const a = getASelected();
  if (a) {
    dl(a);
  }
}

function onKeyDown(e) {
  const code = e.code;
  if (code === 'Escape') {
    resetBackgroundLinks();
    quitAll();
    return;
  }
  if (isHelpMode()) {
    e.preventDefault();
    helpOff();
    return;
  }
  if (isEditorMode()) {
    return;
  }
  if (isPicMode()) {
    if (picKeys[code]) {
      e.preventDefault();
      picKeys[code]();
    }
    return;
  }
  if (isVideoMode()) {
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
    typeToFind(code);
  }
}
