// The four scripts of a page-check view. Three run in the page's own world; the checker runs in a
// world of its own, so the page can neither post its messages nor read its token.
#include <string>

#include "page_check.h"

namespace murn::shell::page_check {

// Only documents served from the project act on these; about:blank and error pages stay untouched.
const std::string_view dialog_script = R"JS((() => {
  if (location.protocol !== 'murn-page:') return;
  try {
    window.alert = function alert() {};
    window.print = function print() {};
    window.confirm = function confirm() { return false; };
    window.prompt = function prompt() { return null; };
    window.open = function open() { return null; };
  } catch (e) {}
})();
)JS";

// Acts only in documents served on the project scheme. Each network-capable function and
// constructor (fetch, XMLHttpRequest.open, sendBeacon, service-worker register, WebSocket,
// EventSource, workers, RTCPeerConnection) is swapped for a Proxy that first dispatches a
// 'murnpagecheckreach' event on the shared document and then calls through. The checker, in its
// own world, turns that event into a 'call:' message. The src/data setters and setAttribute on
// script, iframe, frame, embed and object report 'address:tag.attr' when the value resolves to a
// scheme outside the local list. A value that cannot be parsed counts as local. The construct trap
// passes the real target when `new` was applied to the proxy itself, so construction still
// produces instances of the real class.
const std::string_view reach_script = R"JS((() => {
  if (location.protocol !== 'murn-page:') return;
  const tell = (text) => {
    try { document.dispatchEvent(new CustomEvent('murnpagecheckreach', { detail: String(text) })); } catch (e) {}
  };
  // A Proxy keeps everything the page can see of the function: name, length, own properties, instanceof.
  const wrap = (owner, key, told) => {
    try {
      if (!owner) return;
      const d = Object.getOwnPropertyDescriptor(owner, key);
      const real = d ? d.value : undefined;
      if (typeof real !== 'function') return;
      const proxy = new Proxy(real, {
        apply(target, self, args) { tell(told); return Reflect.apply(target, self, args); },
        construct(target, args, newTarget) {
          tell(told);
          return Reflect.construct(target, args, newTarget === proxy ? target : newTarget);
        },
      });
      Object.defineProperty(owner, key, { value: proxy, writable: d.writable, enumerable: d.enumerable,
                                          configurable: d.configurable });
    } catch (e) {}
  };
  wrap(window, 'fetch', 'fetch');
  if (window.XMLHttpRequest) wrap(XMLHttpRequest.prototype, 'open', 'XMLHttpRequest');
  if (window.Navigator) wrap(Navigator.prototype, 'sendBeacon', 'sendBeacon');
  if (window.ServiceWorkerContainer) wrap(ServiceWorkerContainer.prototype, 'register', 'serviceWorker');
  for (const name of ['WebSocket', 'EventSource', 'Worker', 'SharedWorker', 'RTCPeerConnection']) wrap(window, name, name);

  const outside = (value) => {
    try {
      const p = new URL(String(value), document.baseURI).protocol.toLowerCase();
      return !['murn-page:', 'data:', 'blob:', 'about:', 'javascript:'].includes(p);
    } catch (e) { return false; }
  };
  const watch = (iface, prop) => {
    try {
      const C = window[iface];
      if (!C) return;
      const d = Object.getOwnPropertyDescriptor(C.prototype, prop);
      if (!d || typeof d.set !== 'function') return;
      const set = new Proxy(d.set, {
        apply(target, self, args) {
          if (outside(args[0])) tell('address:' + iface + '.' + prop);
          return Reflect.apply(target, self, args);
        },
      });
      Object.defineProperty(C.prototype, prop, { get: d.get, set, enumerable: d.enumerable, configurable: d.configurable });
    } catch (e) {}
  };
  watch('HTMLScriptElement', 'src');
  watch('HTMLIFrameElement', 'src');
  watch('HTMLFrameElement', 'src');
  watch('HTMLEmbedElement', 'src');
  watch('HTMLObjectElement', 'data');
  const codeAttrs = Object.assign(Object.create(null), {
    script: ['src', 'href', 'xlink:href'], iframe: ['src'], frame: ['src'], embed: ['src'], object: ['data'],
  });
  try {
    Element.prototype.setAttribute = new Proxy(Element.prototype.setAttribute, {
      apply(target, self, args) {
        try {
          const name = String(args[0]).toLowerCase();
          const tag = String(self.localName).toLowerCase();
          const list = codeAttrs[tag];
          if (list && list.includes(name) && outside(args[1])) tell('address:' + tag + '.' + name);
        } catch (e) {}
        return Reflect.apply(target, self, args);
      },
    });
  } catch (e) {}
})();
)JS";

// Every document: no page may reach the microphone or the camera, whatever its address.
const std::string_view media_script = R"JS((() => {
  const refusal = () => new DOMException('The page check does not allow the microphone or camera.', 'NotAllowedError');
  const refuse = function () { return Promise.reject(refusal()); };
  const legacy = function (constraints, ok, fail) { if (typeof fail === 'function') fail(refusal()); };
  const pin = (owner, key, value) => {
    try { Object.defineProperty(owner, key, { value, writable: false, configurable: false }); } catch (e) {}
  };
  try {
    if (window.MediaDevices) {
      pin(MediaDevices.prototype, 'getUserMedia', refuse);
      pin(MediaDevices.prototype, 'getDisplayMedia', refuse);
    }
  } catch (e) {}
  try {
    if (navigator.mediaDevices) {
      pin(navigator.mediaDevices, 'getUserMedia', refuse);
      pin(navigator.mediaDevices, 'getDisplayMedia', refuse);
    }
  } catch (e) {}
  try {
    pin(Navigator.prototype, 'getUserMedia', legacy);
    pin(Navigator.prototype, 'webkitGetUserMedia', legacy);
  } catch (e) {}
  try { delete window.SpeechRecognition; } catch (e) {}
  try { delete window.webkitSpeechRecognition; } catch (e) {}
})();
)JS";

namespace {

// "top" tells the opener whether the top window posted: this API gives no frame with a message.
constexpr std::string_view checker_template = R"JS((() => {
  if (location.protocol !== 'murn-page:') return;
  const TOKEN = '@TOKEN@';
  const HANDLER = '@HANDLER@';
  const SETTLE = @SETTLE@;
  const top = window === window.top;
  const send = (msg) => {
    try {
      msg.t = TOKEN;
      msg.top = top;
      window.webkit.messageHandlers[HANDLER].postMessage(JSON.stringify(msg));
    } catch (e) {}
  };
  const local = (u) => {
    const s = String(u || '').toLowerCase();
    return s === '' || ['murn-page:', 'about:', 'data:', 'blob:', 'javascript:'].some((p) => s.startsWith(p));
  };
  const line = (n) => Math.min(4294967295, Math.max(0, Math.floor(Number(n) || 0)));

  window.addEventListener('error', (ev) => {
    try {
      const t = ev.target;
      if (t && t !== window && t.nodeType === 1) {
        let url = '';
        const tag = String(t.localName || '').toLowerCase();
        if (tag === 'script') url = String(t.src || '');
        else if (tag === 'link' && /stylesheet/i.test(String(t.rel || ''))) url = String(t.href || '');
        if (url && url.toLowerCase().startsWith('murn-page:')) {
          send({ k: 'error', m: 'failed to load ' + url.split('/').pop(), s: url, l: 0 });
        }
        return;
      }
      send({ k: 'error', m: String(ev.message || ''), s: String(ev.filename || ''), l: line(ev.lineno) });
    } catch (e) {}
  }, true);

  window.addEventListener('unhandledrejection', (ev) => {
    let text = '';
    try {
      const r = ev.reason;
      text = (r !== null && typeof r === 'object' && r.message) ? String(r.message) : String(r);
    } catch (e) {}
    send({ k: 'error', m: 'Unhandled promise rejection: ' + text, s: '', l: 0 });
  }, true);

  const request = (entry) => {
    const type = String(entry.initiatorType || ''), name = String(entry.name || '');
    if (!local(name) && ['script', 'iframe', 'frame', 'embed', 'object'].includes(type)) {
      send({ k: 'reach', w: 'request:' + type + ':' + name.split(':')[0] });
    } else if (['fetch', 'xmlhttprequest', 'beacon'].includes(type)) {
      send({ k: 'reach', w: 'request:' + type });
    }
  };
  try {
    new PerformanceObserver((list) => list.getEntries().forEach(request)).observe({ type: 'resource', buffered: true });
  } catch (e) {}

  document.addEventListener('murnpagecheckreach', (ev) => {
    try { send({ k: 'reach', w: 'call:' + String(ev.detail) }); } catch (e) {}
  }, true);

  const codeAttrs = Object.assign(Object.create(null), {
    script: ['src', 'href', 'xlink:href'], iframe: ['src'], frame: ['src'], embed: ['src'], object: ['data'],
  });
  const resolved = (v) => { try { return new URL(v, document.baseURI).href; } catch (e) { return v; } };
  const check = (el) => {
    try {
      const tag = String(el.localName || '').toLowerCase();
      let attrs = codeAttrs[tag] || [];
      if (tag === 'link' && /(^|\s)modulepreload(\s|$)/i.test(el.getAttribute('rel') || '')) attrs = ['href'];
      for (const a of attrs) {
        const v = el.getAttribute(a);
        if (v !== null && !local(resolved(v))) { send({ k: 'reach', w: 'loads:' + tag }); break; }
      }
      if (tag === 'base' && el.hasAttribute('href')) send({ k: 'reach', w: 'base' });
      if (tag === 'meta' && /refresh/i.test(el.getAttribute('http-equiv') || '')) send({ k: 'reach', w: 'refresh' });
    } catch (e) {}
  };
  let scripts = 0;
  const visited = new WeakSet();
  const visitOne = (el) => {
    if (visited.has(el)) return;
    visited.add(el);
    if (String(el.localName || '').toLowerCase() === 'script') scripts += 1;
    check(el);
  };
  const visit = (node) => {
    try {
      if (!node) return;
      if (node.nodeType === 1) visitOne(node);
      if (node.querySelectorAll) node.querySelectorAll('*').forEach(visitOne);
    } catch (e) {}
  };
  try {
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'childList') r.addedNodes.forEach((n) => { if (n.nodeType === 1) visit(n); });
        else if (r.type === 'attributes' && r.target.nodeType === 1) check(r.target);
      }
    }).observe(document, { childList: true, subtree: true, attributes: true,
                           attributeFilter: ['src', 'href', 'data', 'http-equiv', 'rel'] });
  } catch (e) {}

  const count = () => {
    visit(document.documentElement);
    send({ k: 'scripts', u: String(location.href), n: scripts });
  };
  window.addEventListener('load', () => {
    if (!top) { setTimeout(count, 0); return; }
    setTimeout(() => {
      try { performance.getEntriesByType('resource').forEach(request); } catch (e) {}
      count();
      send({ k: 'done' });
    }, SETTLE);
  }, true);
})();
)JS";

// Replaces every occurrence of `from` with `to`. The next search starts just after the inserted
// text, so a `to` that contains `from` is not scanned again. For example, replacing "@T@" by
// "x@T@" in "a@T@" gives "ax@T@" and stops. The three callers pass fixed, non-empty markers.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // `at + to.size()` is the first position after the replacement. That is why the replacement text
  // itself is never searched.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Fills the checker template by plain text substitution. The token and handler name land between
// single quotes in JavaScript, so they must hold no quote, backslash or line break to keep the
// script valid. The settle time becomes a bare number: 1500 turns the marker line into "const
// SETTLE = 1500;". In the page, every message carries the token and a flag for the top window.
// Frames report their script count as soon as they load. The top window waits SETTLE ms after
// load, rereads resource timings, reports its count and then sends 'done'.
std::string checker_script(std::string_view token, std::string_view handler, unsigned settle_ms) {
  std::string text(checker_template);
  // The token marker is substituted first, and a token is expected to hold no other marker.
  replace_all(text, "@TOKEN@", token);
  replace_all(text, "@HANDLER@", handler);
  // The template has no quotes around this marker, so the number is read by JavaScript as a
  // numeric literal.
  replace_all(text, "@SETTLE@", std::to_string(settle_ms));
  return text;
}

}  // namespace murn::shell::page_check
