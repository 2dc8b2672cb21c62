// The script every page gets at document start, before any page script. The backend
// replaces each __NAME__ placeholder with JSON text (see page_scripts.cpp); the rest is
// plain ES2017. The build embeds this file as it is; the page's browser test loads it too.
(function () {
  "use strict";
  if (window.__vantorelk) return;
  var handlerName = __HANDLER__;
  var host = { label: __LABEL__, assetBase: __ASSET_BASE__, dispatch: null, listen: listen };
  Object.defineProperty(window, "__vantorelk", { value: host, writable: false, configurable: false });

  function post(cmd, args) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers[handlerName];
    if (!handler) return Promise.reject(new Error("the native bridge is unavailable"));
    return handler.postMessage(JSON.stringify({ cmd: cmd, args: args || {} }));
  }

  // The page says which events it listens for, each name once: the native side holds
  // every event until the page listens for its name, then sends it on.
  function listen(event) {
    post("plugin:event|listen", { event: event }).catch(function () {});
  }

  // Window-drag regions: a primary-button press on a marked element, not on one of its
  // interactive children, moves the window.
  var interactive = "button,a,input,textarea,select,label,[role=button],[contenteditable=true]";
  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.detail > 1 || event.defaultPrevented) return;
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var region = target.closest("[" + __DRAG_ATTRIBUTE__ + "]");
    if (!region) return;
    var control = target.closest(interactive);
    if (control && region.contains(control) && control !== region) return;
    post("plugin:window|start_dragging", {}).catch(function () {});
  }, true);

  // New-window link clicks with a web, mail or phone address go to the system opener.
  var openable = /^(https?:|mailto:|tel:)/i;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var link = target.closest("a[href]");
    if (!link) return;
    var newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !openable.test(link.href)) return;
    event.preventDefault();
    post("plugin:opener|open_url", { url: link.href }).catch(function (error) {
      console.error("Could not open " + link.href + ": " + (error && error.message));
    });
  });
})();
