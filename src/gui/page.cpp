/*
 * Holds the web view's two fixed assets, a stylesheet and a page skeleton, and hands them out as
 * string views. The page carries no window content of its own. Its inline script defines a global
 * patch function that applies a list of operations, each naming a node by a path of child indexes
 * from the body's first child. It posts clicks and inputs back through the WebKit script message
 * handler as JSON objects with the keys a, v and t, and its last step posts "ready".
 */
#include "gui/page.hpp"

namespace vorlent::gui {
namespace {

// The custom raw-string delimiter lets the many ")" characters in the rules pass without ending
// the literal. Brand colours come only through the custom properties --brand-200, --brand-600,
// --brand-700, --brand-ring and --brand-ring-soft, which this sheet never defines. Status classes
// come in sets per element: up, poor and down on .status-heading and .orb, and ok, warn and bad on
// .dot; only .orb.poor shows the conic .orb-ring. The body hides overflow and the flex containers
// set min-height:0, so long lists scroll inside .panel-body, .table or .log-view rather than
// growing the page.
constexpr std::string_view kStylesheet = R"CSS(
*,*::before,*::after{box-sizing:border-box;font-family:Inter,-apple-system,"Segoe UI",Roboto,sans-serif}
body{margin:0;background:#05070a;color:#fff;overflow:hidden}
button:focus-visible,input:focus-visible,textarea:focus-visible{outline:2px solid var(--brand-ring);outline-offset:2px}
button{cursor:pointer;font-size:13px;color:#fff}
.page-layout{height:100vh;display:flex;flex-direction:column;overflow:hidden;isolation:isolate;position:relative}
.ambient{position:fixed;inset:0;z-index:-1;pointer-events:none;overflow:hidden}
/* The page holds still: drawn in software (no GPU), every frame of an endless
   animation costs a large part of a core in the web process and in the window,
   however small the element. Only one-off transitions of a change remain. */
.aurora{position:absolute;border-radius:50%}
.aurora-a{width:720px;height:560px;left:-160px;top:-200px;opacity:.30;background:radial-gradient(closest-side,var(--brand-ring),transparent)}
.aurora-b{width:900px;height:680px;right:-260px;bottom:-320px;opacity:.85;background:radial-gradient(closest-side,var(--brand-600),transparent)}
.aurora-c{width:520px;height:400px;left:35%;top:30%;opacity:.10;background:radial-gradient(closest-side,var(--brand-200),transparent)}
.dot-grid{position:absolute;inset:0;background-image:radial-gradient(rgba(255,255,255,.06) 1px,transparent 1px);background-size:22px 22px;-webkit-mask-image:radial-gradient(ellipse at 50% 35%,#000,transparent 70%);mask-image:radial-gradient(ellipse at 50% 35%,#000,transparent 70%)}
.toolbar{height:44px;flex:none;display:flex;align-items:center;justify-content:space-between;padding:0 16px}
.brand{display:flex;align-items:center;gap:8px}
.brand-logo{width:16px;height:16px}
.brand-name{color:var(--brand-200);font-size:16px;font-weight:700}
.settings-btn{background:transparent;border:0;color:#9ca3af;font-size:12px;display:flex;align-items:center;gap:6px}
.settings-btn .gear{width:16px;height:16px}
.content{flex:1;display:flex;gap:12px;padding:0 12px 12px;min-height:0}
.status-panel,.panel-bar,.panel-body{background:linear-gradient(180deg,rgba(255,255,255,.055),rgba(255,255,255,.015));border:1px solid rgba(255,255,255,.07);box-shadow:0 20px 50px rgba(0,0,0,.45);border-radius:12px}
.status-panel{width:248px;flex:none;display:flex;flex-direction:column;padding:16px}
.status-heading{font-size:22px;font-weight:700;transition:color 1.2s}
.status-heading.up{color:#6ee7b7}.status-heading.poor{color:#fcd34d}.status-heading.down{color:#fda4af}
.orb-stack{height:176px;display:flex;align-items:center;justify-content:center}
.status-footer{margin-top:auto;display:flex;flex-direction:column;gap:4px}
.foot-strong{color:#e5e7eb;font-size:12px;font-weight:600}
.foot-dim{color:#9ca3af;font-size:11px}
.status-actions{display:flex;gap:8px;margin-top:10px}
.connect-btn{width:100%;height:36px;background:var(--brand-600);border:1px solid var(--brand-ring);border-radius:8px}
.connect-btn:hover{background:var(--brand-700)}
.icon-btn{width:34px;height:34px;flex:none;background:#4b5563;border:0;border-radius:8px;display:flex;align-items:center;justify-content:center}
.icon-btn .restart{width:16px;height:16px}
.disconnect-btn{flex:1;height:34px;background:#dc2626;border:0;border-radius:8px}
.disconnect-btn:hover{background:#b91c1c}
.main-panel{flex:1;display:flex;flex-direction:column;gap:12px;min-width:0}
.panel-bar{display:flex;align-items:center;justify-content:space-between;gap:12px;padding:12px 16px}
.counters{display:flex;gap:22px;min-width:0}
.counter{min-width:0}
.panel-actions{display:flex;gap:8px;flex:none}
.danger-btn{background:#7f1d1d;border:1px solid #dc2626;border-radius:8px;padding:6px 12px;color:#fecaca}
.danger-btn:hover{background:#991b1b}
button[disabled]{opacity:.4;cursor:default}
.danger-btn[disabled]:hover{background:#7f1d1d}
.primary-btn{background:var(--brand-600);border:1px solid var(--brand-ring);border-radius:8px;padding:6px 12px}
.primary-btn:hover{background:var(--brand-700)}
.primary-btn.wide{width:128px;height:42px}
.secondary-btn{background:#4b5563;border:0;border-radius:8px;padding:6px 12px}
.ghost-btn{background:transparent;border:1px solid #374151;border-radius:8px;padding:6px 12px;color:#d1d5db}
.ghost-btn.active{color:#fff;background:var(--brand-ring-soft);border-color:var(--brand-ring)}
.panel-body{flex:1;min-height:0;overflow:auto;padding:8px 12px;display:flex;flex-direction:column}
.detail{display:flex;flex-direction:column;flex:1;min-height:0;gap:8px}
.back-link{align-self:flex-start;background:transparent;border:0;color:#9ca3af;padding:4px 0}
.back-link:hover{color:#fff}
.table{max-height:45%;overflow:auto}
.trow{display:flex;height:24px;align-items:center;border-top:1px solid #374151;font-size:12px}
.trow.thead{height:28px;background:linear-gradient(180deg,rgba(255,255,255,.06),rgba(255,255,255,.02));color:#9ca3af;font-weight:600}
.trow span{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;padding:0 6px}
.c-format{width:70px;flex:none}.c-content{flex:1}.c-size{flex:none;color:#9ca3af}.c-type{width:120px;flex:none}
.ep-log-title{text-transform:uppercase;font-size:11px;color:#9ca3af;letter-spacing:.4px}
.foot-bar{flex:none;text-align:center;padding:6px}
.vendor{color:#9ca3af;font-size:11px;letter-spacing:.4px}
/* The orb's status colours are not brand colours: they stay literal and every
   state names them on the element that paints them, so changes transition. */
.orb{position:relative;width:128px;height:128px}
.orb>div,.orb-sphere>div{position:absolute;border-radius:50%}
.orb-halo{inset:24px;width:80px;height:80px;transition:background-color 1.4s ease,box-shadow 1.4s ease,opacity 1.4s ease;transform:scale(.91)}
.orb.up .orb-halo{background:#10b981;box-shadow:0 0 56px 36px #10b981;opacity:.75}
.orb.poor .orb-halo{background:#f59e0b;box-shadow:0 0 56px 36px #f59e0b;opacity:.6}
.orb.down .orb-halo{background:#e11d48;box-shadow:0 0 48px 26px #e11d48;opacity:.35}
.orb-sphere{inset:0;overflow:hidden;transition:background-color 1.4s ease,filter 1.4s ease}
.orb.up .orb-sphere{background:#022c22}.orb.poor .orb-sphere{background:#2c1803}
.orb.down .orb-sphere{background:#2a0712;filter:saturate(.8) brightness(.72)}
.orb-swirl{inset:-12%;width:124%;height:124%}
.orb-field{position:absolute;inset:0;mix-blend-mode:screen}
.orb-field span{position:absolute;left:50%;top:50%;filter:blur(12px);border-radius:42% 58% 63% 37%/45% 40% 60% 55%;transform:translate(-50%,-50%);transition:background-color 1.4s ease}
.orb-field-1{transform:rotate(-20deg)}.orb-field-1 span{width:100%;height:48%}
.orb-field-2{transform:rotate(50deg)}.orb-field-2 span{width:90%;height:44%}
.orb-field-3{transform:rotate(125deg)}.orb-field-3 span{width:64%;height:30%}
.orb.up .orb-field-1 span{background:#10b981}.orb.up .orb-field-2 span{background:#06b6d4}.orb.up .orb-field-3 span{background:#2dd4bf}
.orb.poor .orb-field-1 span{background:#f59e0b}.orb.poor .orb-field-2 span{background:#ea580c}.orb.poor .orb-field-3 span{background:#facc15}
.orb.down .orb-field-1 span{background:#e11d48}.orb.down .orb-field-2 span{background:#be123c}.orb.down .orb-field-3 span{background:#f43f5e}
.orb-gloss{inset:0;transition:box-shadow 1.4s ease;background:radial-gradient(circle at 33% 22%,rgba(255,255,255,.45),transparent 40%)}
.orb.up .orb-gloss{box-shadow:inset 0 0 18px rgba(110,231,183,.55)}
.orb.poor .orb-gloss{box-shadow:inset 0 0 18px rgba(253,224,71,.5)}
.orb.down .orb-gloss{box-shadow:inset 0 0 18px rgba(251,113,133,.4)}
.orb-ring{inset:-10px;width:148px;height:148px;opacity:0;transition:opacity .9s ease;background:conic-gradient(from 0deg,transparent 0deg,transparent 210deg,rgba(253,224,71,.95) 360deg);-webkit-mask:radial-gradient(closest-side,transparent calc(100% - 3px),#000 calc(100% - 3px));mask:radial-gradient(closest-side,transparent calc(100% - 3px),#000 calc(100% - 3px))}
.orb.poor .orb-ring{opacity:1}
.ep-row{display:flex;align-items:center;gap:10px;padding:8px 4px;border-bottom:1px solid rgba(255,255,255,.05);cursor:pointer}
.ep-row:hover{background:rgba(255,255,255,.04)}
.dot{position:relative;width:8px;height:8px;border-radius:50%;flex:none;transition:background-color .8s}
.dot.ok{background:#34d399;box-shadow:0 0 0 3px rgba(52,211,153,.22)}
.dot.warn{background:#fbbf24;box-shadow:0 0 0 3px rgba(251,191,36,.22)}
.dot.bad{background:#f43f5e}
.ep-fmt{width:56px;flex:none;font-size:13px;text-transform:uppercase}
.ep-tag{font-size:10px;font-weight:700;text-transform:uppercase;border:1px solid;border-radius:4px;padding:1px 5px}
.ep-tag-server{color:#93c5fd;background:rgba(147,197,253,.14)}
.ep-tag-client{color:#c4b5fd;background:rgba(196,181,253,.14)}
.ep-tag-serial{color:#fcd34d;background:rgba(252,211,77,.14)}
.ep-target{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:13px}
.ep-state{color:#9ca3af;font-size:12px}
.counter-head{color:#9ca3af;font-size:11px;text-transform:uppercase}
.counter-value{color:#fff;font-size:18px;font-variant-numeric:tabular-nums;white-space:nowrap}
.log-view{flex:1;overflow:auto;font-family:ui-monospace,"SF Mono",Menlo,monospace;font-size:12px}
.log-line{white-space:pre-wrap;color:#aebfcf;line-height:1.5;font-family:inherit}
.muted{color:#6b7c8c;font-size:13px}.pad{padding:14px}
.toggle{display:flex;align-items:center;justify-content:space-between;gap:8px}
.toggle-label{font-size:12px;color:#d1d5db}
.toggle-opts{display:flex;gap:6px}
.opt{background:#374151;border:1px solid transparent;border-radius:999px;padding:4px 12px;color:#d1d5db}
.opt.active{color:#fff;background:var(--brand-ring-soft);border-color:var(--brand-ring)}
.modal-overlay{position:fixed;inset:0;background:rgba(0,0,0,.55);display:flex;align-items:center;justify-content:center;z-index:50}
.modal{min-width:640px;max-width:720px;max-height:calc(100vh - 16px);display:flex;flex-direction:column;overflow:hidden;padding:20px 32px;border-radius:8px;background:linear-gradient(180deg,rgba(40,44,52,.96),rgba(30,34,42,.96))}
.modal-head{display:flex;align-items:center;justify-content:space-between;margin-bottom:16px}
.modal-title{display:flex;align-items:center;gap:8px;font-size:18px;font-weight:700;color:#fff}
.modal-title .gear{width:18px;height:18px}
.modal-close{background:transparent;border:0;color:#9ca3af;font-size:16px}
.modal-error{background:#3a1b1b;color:#f8b4b4;border:1px solid #c81e1e;border-radius:6px;padding:8px 12px;margin-bottom:12px;font-size:13px}
.form-grid{display:grid;grid-template-columns:1fr 1fr;gap:16px 22px;flex:1 1 auto;min-height:0;overflow:auto;padding:2px}
.form-col{display:flex;flex-direction:column;gap:12px}
.fld{display:flex;flex-direction:column;gap:6px}
.fld>span{font-size:12px;color:#d1d5db}
.fld input,.fld textarea{height:42px;background:#374151;border:0;border-radius:6px;color:#fff;padding:0 12px;font-size:13px}
.fld input::placeholder,.fld textarea::placeholder{color:#9ca3af}
.fld input.readonly{color:#9ca3af}
.fld textarea.config-area{height:auto;padding:8px 12px;font-family:ui-monospace,"SF Mono",Menlo,monospace;font-size:12px;resize:vertical}
.hint{color:#6b7c8c;font-size:11px}
.modal-foot{display:flex;justify-content:flex-end;gap:8px;margin-top:14px;flex:none}
.modal-head,.modal-error,.modal-notice{flex:none}
.modal-notice{background:#3a2e12;color:#fde68a;border:1px solid #b45309;border-radius:6px;padding:8px 12px;margin-bottom:12px;font-size:12px;overflow-wrap:anywhere}
.modal.confirm{min-width:420px;max-width:520px}
.confirm-text{color:#e5e7eb;font-size:13px;line-height:1.5;margin:12px 0 0}
.secret{display:flex;gap:6px}.secret input{flex:1;min-width:0}
.reveal-btn{flex:none;background:#4b5563;border:0;border-radius:6px;padding:0 12px;color:#e5e7eb}
.notice-bar{flex:none;display:flex;align-items:center;gap:10px;margin:0 12px 10px;padding:8px 12px;border-radius:8px;background:#3a2e12;border:1px solid #b45309;color:#fde68a;font-size:12px}
.notice-text{flex:1;min-width:0;overflow-wrap:anywhere}
.notice-close{flex:none;background:transparent;border:0;color:#fde68a}
.queue-message{color:#fcd34d;font-size:12px}
.trow.more{color:#9ca3af;padding:0 6px}
@media (prefers-reduced-motion:reduce){*,*::before,*::after{transition:none!important;scroll-behavior:auto!important}}
)CSS";

// Each op finds its node by the index path p, then replaces it (r), sets its attributes and
// handlers (s), appends children (add) or drops trailing children until n remain (n). The empty
// path is the body's first child; where a path finds nothing, r appends to the body and other ops
// skip. A click posts the target's action, then each ancestor's, until one marked stop. Scroll is
// caught in the capture phase, since it does not bubble; within 8 px of the end counts as the
// bottom. An r op's new element drops a field's typed mark.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Vorlent</title></head><body>
<script>
"use strict";
// Applies the window's changes to the page: each step names a node by its path of
// child indexes and replaces it, sets its attributes and handlers, appends
// children or drops them. Elements that stay are kept (only attributes and texts
// change), so transitions run, focus stays and scroll positions hold. Every text
// goes in as text, never as markup.
(function () {
  // Messages posted so far: the window counts those it handled, so a caller can tell
  // when it has caught up with the page.
  window.vorlentPosted = 0;
  function post(action, value, text) {
    window.vorlentPosted++;
    window.webkit.messageHandlers.vorlent.postMessage(JSON.stringify({a: action, v: value, t: text}));
  }
  function isField(e) { return e.tagName === "INPUT" || e.tagName === "TEXTAREA"; }
  function create(n) {
    if (typeof n === "string") return document.createTextNode(n);
    var e = document.createElement(n.t);
    props(e, n);
    (n.c || []).forEach(function (c) { e.appendChild(create(c)); });
    return e;
  }
  function props(e, n) {
    var a = n.a || {};
    Object.keys(a).forEach(function (k) {
      if (k === "value" && isField(e)) {
        // A field the user typed in is never written back from the window: the
        // window's copy may lag behind what was typed since.
        if (!e.__typed && e.value !== a[k] && document.activeElement !== e) e.value = a[k];
      } else if (e.getAttribute(k) !== a[k]) {
        e.setAttribute(k, a[k]);
      }
    });
    Array.prototype.slice.call(e.attributes).forEach(function (at) {
      if (!(at.name in a)) e.removeAttribute(at.name);
    });
    e.__click = n.click || null;
    e.__input = n.input || null;
    e.__stop = !!n.stop;
  }
  function at(path) {
    var e = document.body.firstChild;
    for (var i = 0; i < path.length && e; i++) e = e.childNodes[path[i]];
    return e;
  }
  // A log view follows new lines unless the user scrolled up in it.
  function atBottom(v) { return v.scrollHeight - v.scrollTop - v.clientHeight < 8; }
  function follow() {
    document.querySelectorAll(".log-view").forEach(function (v) {
      if (v.__follow !== false) v.scrollTop = v.scrollHeight;
    });
  }
  document.addEventListener("scroll", function (ev) {
    var v = ev.target;
    if (v && v.classList && v.classList.contains("log-view")) v.__follow = atBottom(v);
  }, true);
  window.vorlentPatch = function (ops) {
    ops.forEach(function (op) {
      var e = at(op.p);
      if ("r" in op) {
        var made = create(op.r);
        if (e) e.parentNode.replaceChild(made, e); else document.body.appendChild(made);
      } else if (!e) {
        return;
      } else if ("s" in op) {
        props(e, op.s);
      } else if ("add" in op) {
        op.add.forEach(function (c) { e.appendChild(create(c)); });
      } else if ("n" in op) {
        while (e.childNodes.length > op.n) e.removeChild(e.lastChild);
      }
    });
    follow();
  };
  document.addEventListener("click", function (ev) {
    for (var el = ev.target; el && el !== document; el = el.parentNode) {
      if (el.__click) post(el.__click[0], el.__click[1], "");
      if (el.__stop) break;
    }
  });
  document.addEventListener("input", function (ev) {
    var el = ev.target;
    if (el.__input) {
      el.__typed = true;
      post(el.__input[0], el.__input[1], el.value);
    }
  });
  post("ready", "", "");
})();
</script>
</body></html>
)HTML";

}  // namespace

// Both views point at constants with static storage, so they stay valid for the whole run and
// callers need not copy them. The page links no stylesheet of its own, so this text reaches it
// only through whoever calls this.
std::string_view stylesheet() { return kStylesheet; }
// Until the page's script has run, neither the patch function nor the click, input and scroll
// listeners exist, so a patch sent before its ready message finds nothing to call.
std::string_view page_html() { return kPage; }

}  // namespace vorlent::gui
