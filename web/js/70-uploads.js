// Uploads from the file picker and from dropped files and folders, as one batch with one bar.

const uploads = (() => {
  let totalUploads = 0;
  let totalDone = 0;
  let totalUploadsSize = 0;
  let totalUploadedSize = [];
  // Whether an upload of the running batch was refused or lost its connection.
  let batchFailed = false;

  const leaveText = 'Leaving will interrupt transfer?\n';

  // The page asks before leaving while a batch runs or the editor is open.
  function updateLeaveGuard() {
    const busy = totalUploads > 0 || overlays.editor.isOpen();
    window.onbeforeunload = busy ? () => leaveText : null;
  }

  function onPickFiles() {
    for (const file of Array.from(clickUpload.files)) {
      if (!operations.isDupe(file.name)) {
        postFile(file, '/' + file.name);
      }
    }
    clickUpload.value = '';
  }

  function pushEntry(item) {
    if (typeof item.webkitGetAsEntry !== 'function') {
      alert('Unsupported browser ! Please update to chrome/firefox.');
      return;
    }
    const entry = item.webkitGetAsEntry();
    if (entry) {
      parseDomItem(entry, true);
    }
  }

  // A dropped entry: files are posted at their path within the drop; a folder is created first
  // and only read once the server has answered, so parents always exist before their content.
  function parseDomItem(entry, checkDupes) {
    if (checkDupes && operations.isDupe(entry.name)) {
      return;
    }
    if (entry.isFile) {
      entry.file(file => postFile(file, entry.fullPath),
                 err => console.log('cannot read ' + entry.fullPath, err));
    } else if (entry.isDirectory) {
      operations.mkdirCall(entry.fullPath.slice(1)).then(() => parseDomFolder(entry), err => {
        console.log('cannot create ' + entry.fullPath + ', its content is not sent:', err.message);
        folderRefused();
      });
    }
  }

  // A dropped folder that could not be created: the running batch ends with the failure badge,
  // or, with none running, the failure shows at once.
  function folderRefused() {
    if (totalUploads > 0) {
      batchFailed = true;
    } else {
      operations.refreshAfterFailure();
    }
  }

  // A folder reader hands out its entries in slices; it is asked again until it returns none.
  function parseDomFolder(entry) {
    const reader = entry.createReader();
    const readMore = () => {
      reader.readEntries(entries => {
        if (!entries.length) {
          return;
        }
        for (const child of entries) {
          parseDomItem(child, false);
        }
        readMore();
      }, err => console.log('cannot read ' + entry.fullPath, err));
    };
    readMore();
  }

  function postFile(file, path) {
    if (window.ro) {
      return;
    }
    const dest = paths.currentFolderPath().replace(/\/$/, '') + path;
    totalUploads += 1;
    totalUploadsSize += file.size;
    updateLeaveGuard();
    linkTable.classList.add('uploading-table');
    upBarParts.forEach(part => part.show());
    upBarName.textContent = totalUploads === 1 ? file.name : totalUploads + ' files';
    if (totalUploadsSize === 0) {
      showPercent(100);
    }

    const form = new FormData();
    form.append(file.name, file);
    const encoded = encodeURIComponent(paths.cleanPath(dest));
    requests.upload(totalUploads, form, encoded, updatePercent).then(
      () => shouldRefresh(true),
      err => {
        console.log(err.message);
        shouldRefresh(false);
      });
  }

  function showPercent(pc) {
    upBarPc.textContent = pc + '%';
    upBarPc.style.width = pc + '%';
  }

  // A batch of empty files has nothing to count: it shows as complete.
  function updatePercent(report) {
    totalUploadedSize[report.id] = report.loaded;
    const sent = totalUploadedSize.reduce((sum, n) => sum + (n || 0), 0);
    showPercent(totalUploadsSize > 0 ? Math.floor(100 * sent / totalUploadsSize) : 100);
  }

  // An upload has ended, stored (ok) or not: its answer arrived or its connection failed. The
  // batch is over when every upload started in it has ended; it ends with the failure badge
  // when any of them was not stored, and the listing is refreshed either way.
  function shouldRefresh(ok) {
    if (!ok) {
      batchFailed = true;
    }
    totalDone += 1;
    if (totalDone !== totalUploads) {
      return;
    }
    console.log('done uploading ' + totalDone + ' files');
    const failed = batchFailed;
    totalUploads = 0;
    totalDone = 0;
    totalUploadsSize = 0;
    totalUploadedSize = [];
    batchFailed = false;
    updateLeaveGuard();
    upBarParts.forEach(part => part.hide());
    linkTable.classList.remove('uploading-table');
    setTimeout(failed ? operations.refreshAfterFailure : navigation.refresh, 200);
  }

  return {updateLeaveGuard, onPickFiles, pushEntry};
})();
