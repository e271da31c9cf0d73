// Lint of the page script, run from the repository's root:
//
//   node tests/browser/node_modules/eslint/bin/eslint.js --config tests/browser/eslint.config.mjs web/js
//
// The browser runs web/js/*.js as one script: the files joined in name order inside the load
// handler of web/page.html. Each file is therefore checked inside that whole script, so a name
// one file declares and another uses counts as defined and used, a name declared in two files is
// an error, and every message is reported at its own file and line.
import fs from 'node:fs';
import path from 'node:path';
import globals from 'globals';

const WEB = path.resolve(import.meta.dirname, '../../web');
const SCRIPTS = path.join(WEB, 'js');
const MARKER = '<!-- inline: js/*.js -->';

function lineCount(text) {
  return text.split('\n').length;
}

// The page's script element with its template values filled in, split at the scripts' marker.
function pageFrame() {
  const html = fs.readFileSync(path.join(WEB, 'page.html'), 'utf8');
  const script = /<script>\n([\s\S]*?)<\/script>/.exec(html);
  if (!script || !script[1].includes(MARKER)) {
    throw new Error('web/page.html holds no script element with ' + MARKER);
  }
  const text = script[1].replace('{{.Ro}}', 'false').replace('{{.ExtraPath}}', '"/"');
  const [before, after] = text.split(MARKER);
  return {before, after};
}

// Joins the scripts as the assembler does (each without its final line end, one line end
// between two) and notes where they lie: `file` from line `first` for `lines` lines, all of
// them from `scriptsFirst` to `scriptsLast`. `text` is what the linter read for `file`.
function wholeScript(file, text) {
  const {before, after} = pageFrame();
  const names = fs.readdirSync(SCRIPTS).filter(n => n.endsWith('.js')).sort();
  const strip = t => (t.endsWith('\n') ? t.slice(0, -1) : t);
  const parts = [];
  const scriptsFirst = lineCount(before);
  let line = scriptsFirst;
  let where = null;
  for (const name of names) {
    const full = path.join(SCRIPTS, name);
    const body = strip(full === file ? text : fs.readFileSync(full, 'utf8'));
    if (full === file) {
      where = {first: line, lines: lineCount(body)};
    }
    parts.push(body);
    line += lineCount(body);
  }
  return {text: before + parts.join('\n') + after, where: {...where, scriptsFirst, scriptsLast: line - 1}};
}

const placed = new Map();

const pageScript = {
  meta: {name: 'page-script'},
  preprocess(text, file) {
    const whole = wholeScript(path.resolve(file), text);
    placed.set(file, whole.where);
    return [{text: whole.text, filename: 'page.js'}];
  },
  // Keeps the messages that fall inside this file, moved to its own lines; the others belong
  // to the file they fall in, or to page.html, whose lines are reported with the first file.
  postprocess(lists, file) {
    const {first, lines, scriptsFirst, scriptsLast} = placed.get(file);
    placed.delete(file);
    const last = first + lines - 1;
    const out = [];
    for (const message of lists.flat()) {
      const {fix: _fix, suggestions: _suggestions, ...kept} = message;
      if (message.line >= first && message.line <= last) {
        kept.line = message.line - first + 1;
        if (kept.endLine !== undefined) {
          kept.endLine = Math.max(1, kept.endLine - first + 1);
        }
        out.push(kept);
      } else if (first === scriptsFirst && (message.line < scriptsFirst || message.line > scriptsLast)) {
        out.push({...kept, line: 1, column: 1, endLine: undefined, endColumn: undefined,
                  message: 'web/page.html script: ' + message.message});
      }
    }
    return out;
  },
  supportsAutofix: false,
};

export default [
  {
    files: ['web/js/*.js'],
    processor: pageScript,
  },
  {
    files: ['web/js/*.js/*_page.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'script',
      globals: globals.browser,
    },
    rules: {
      'no-undef': 'error',
      'no-unused-vars': 'error',
      'no-redeclare': 'error',
    },
  },
];
