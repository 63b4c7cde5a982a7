// Runs the viewer page's script against a stand-in DOM and EventSource.
//   node viewer_script_test.js path/to/viewer.html
'use strict';
const assert = require('assert');
const fs = require('fs');

const html = fs.readFileSync(process.argv[2], 'utf8');
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
assert.strictEqual(scripts.length, 1, 'one inline script');
assert.ok(!/<script[^>]*\ssrc=|<link[^>]*href=|@import|url\(/i.test(html), 'self-contained');
assert.ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(html), 'no markup sinks');

class Element {
  constructor(tag) {
    this.tagName = tag;
    this.children = [];
    this.text = '';
  }
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  removeChild(child) {
    const at = this.children.indexOf(child);
    assert.ok(at >= 0, 'removes a child it has');
    this.children.splice(at, 1);
    return child;
  }
  get firstChild() {
    return this.children.length ? this.children[0] : null;
  }
  get textContent() {
    return this.text;
  }
  set textContent(value) {
    this.text = String(value);
  }
  set innerHTML(_) {
    throw new Error('markup inserted');
  }
}

// Loads the page at `href`; returns the stand-ins to drive and inspect.
function loadPage(href) {
  const address = new URL(href);
  const lines = new Element('div');
  const sources = [];
  let scrolls = 0;
  class EventSource {
    constructor(url) {
      this.url = url;
      sources.push(this);
    }
  }
  const window = {
    location: {
      href: address.href,
      protocol: address.protocol,
      host: address.host,
      origin: address.origin,
      pathname: address.pathname,
      search: address.search,
    },
    scrollTo() {
      scrolls++;
    },
  };
  const document = {
    getElementById(id) {
      assert.strictEqual(id, 'lines');
      return lines;
    },
    createElement(tag) {
      return new Element(tag);
    },
    body: { scrollHeight: 1000 },
  };
  new Function('window', 'document', 'EventSource', scripts[0])(window, document, EventSource);
  assert.strictEqual(sources.length, 1, 'one stream');
  const stream = new URL(sources[0].url, address.href).href;
  const send = (data) => sources[0].onmessage({ type: 'message', data });
  return { lines, stream, send, scrolls: () => scrolls };
}

const addressCases = [
  ['http://127.0.0.1:8089/log/streamer?service=registry', 'http://127.0.0.1:8089/log?service=registry'],
  ['http://127.0.0.1:8089/log/streamer', 'http://127.0.0.1:8089/log'],
  ['https://[::1]:8443/log/streamer?service=a%20b&x=1', 'https://[::1]:8443/log?service=a%20b&x=1'],
  // A host name holding "log" must not cut the address short.
  ['http://catalog.example:8089/log/streamer?service=ci', 'http://catalog.example:8089/log?service=ci'],
  ['http://proxy.example/kivo/log/streamer?service=ci', 'http://proxy.example/kivo/log?service=ci'],
];
for (const [page, want] of addressCases) {
  assert.strictEqual(loadPage(page).stream, want, page);
}

{
  const { lines, send } = loadPage('http://127.0.0.1:8089/log/streamer?service=registry');
  const markup = '<img src=x onerror="alert(1)"> & <b>bold</b>';
  send(markup);
  assert.strictEqual(lines.children.length, 1);
  assert.strictEqual(lines.children[0].tagName, 'p');
  assert.strictEqual(lines.children[0].textContent, markup);
}

{
  const { lines, send, scrolls } = loadPage('http://127.0.0.1:8089/log/streamer?service=registry');
  for (let i = 0; i < 150; i++) send('line ' + i);
  // 101 lines are kept; after that each new line drops the oldest and the
  // page stops scrolling by itself.
  assert.strictEqual(lines.children.length, 101);
  assert.strictEqual(lines.children[0].textContent, 'line 49');
  assert.strictEqual(lines.children[100].textContent, 'line 149');
  assert.strictEqual(scrolls(), 101);
}

console.log('viewer script: ok');
