// The page side of the shell, injected at document start into the top frame of the program's
// own pages (no other frame, no other origin). It publishes window.__KELVADO__, the one way a
// page reaches the program:
//
//   invoke(command, args = {})        a promise of the command's JSON result; rejects with the
//                                     error text (a string)
//   event.listen(name, handler)       a promise of an unlisten function; handler({event, id, payload})
//   event.unlisten(name, id)          stops a listener
//   event.emit(name, payload)         sends an event to every listener of every page
//   window.label                      the label of the page's window
//   window.hide()                     hides the page's own window
//   window.startDragging()            lets the pointer move the window while the primary button
//                                     is held (from the first move of the pointer on)
//   window.toggleMaximize()           the drag region's double-click toggle
//   window.onMoved(handler)           a promise of an unlisten function; handler({event, id,
//                                     payload: {x, y}}), the window's outer position in
//                                     physical pixels
//   opener.openUrl(url)               opens a mailto:, tel:, http: or https: address
//   os                                read-only: eol, type, platform ("linux"), family, version,
//                                     arch, exeExtension
//
// An element that itself carries the attribute data-kelvado-drag-region drags its window when
// the pointer moves with the primary button pressed on it; the second press of a double click
// toggles maximize.
//
// The shell appends the call with this page's settings ({label, os, key}). The key marks this
// bridge's messages: the message handler is there in every frame, and the shell answers only
// messages that carry the key. It stays in this closure, never on window, where a frame of the
// same origin could read it through parent or top.
(function (config) {
  "use strict";

  if (Object.prototype.hasOwnProperty.call(window, "__KELVADO__")) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvado;
  // Taken now, before any page script runs: a page that replaced them later would be handed
  // the key with every message.
  const post = channel && channel.postMessage;
  const apply = Reflect.apply;
  const key = config.key;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = (object, name) => Object.prototype.hasOwnProperty.call(object, name);

  // One message to the shell; the answer is {"value": ...} or {"error": "text"}. The message
  // has no prototype, so no toJSON a page adds to Object.prototype sees it with its key.
  function send(fields, args) {
    if (!channel) return Promise.reject("The shell bridge is not available");
    let text;
    try {
      text = stringify({ __proto__: null, key, ...fields, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return apply(post, channel, [text]).then(
      (answerText) => {
        const answer = parse(answerText);
        if (hasOwn(answer, "error")) throw answer.error;
        return answer.value;
      },
      (error) => {
        throw error instanceof Error ? error.message : String(error);
      },
    );
  }

  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject("The command name must be a text");
    return send({ command }, args);
  }

  function operation(name, args) {
    return send({ operation: name }, args);
  }

  let nextListenerId = 1;
  const eventListeners = new Map(); // event name -> Map(id -> handler)
  const moveListeners = new Map(); // id -> handler
  const MOVED = "window-moved";

  function callEach(listeners, name, payload) {
    for (const [id, handler] of Array.from(listeners)) {
      try {
        handler({ event: name, id, payload });
      } catch (error) {
        // One failing listener must not keep the event from the others; report it all the same.
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  function unlisten(event, id) {
    const listeners = eventListeners.get(event);
    if (listeners !== undefined) {
      listeners.delete(id);
      if (listeners.size === 0) eventListeners.delete(event);
    }
    return operation("event.unlisten", { event, id });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function") {
      return Promise.reject("listen needs an event name and a handler");
    }
    return operation("event.listen", { event }).then(() => {
      const id = nextListenerId++;
      if (!eventListeners.has(event)) eventListeners.set(event, new Map());
      eventListeners.get(event).set(id, handler);
      return () => unlisten(event, id);
    });
  }

  function emit(event, payload) {
    if (typeof event !== "string") return Promise.reject("emit needs an event name");
    return operation("event.emit", { event, payload: payload === undefined ? null : payload });
  }

  function onMoved(handler) {
    if (typeof handler !== "function") return Promise.reject("onMoved needs a handler");
    return operation("window.listen_moved").then(() => {
      const id = nextListenerId++;
      moveListeners.set(id, handler);
      return () => {
        moveListeners.delete(id);
        return operation("event.unlisten", { event: MOVED, id });
      };
    });
  }

  // Called by the shell: kind "event" for a named event to this page's listeners, "moved" for
  // a move of this page's own window. The payload arrives as JSON text.
  function deliver(kind, name, payloadText) {
    const payload = parse(payloadText);
    if (kind === "event") {
      const listeners = eventListeners.get(name);
      if (listeners !== undefined) callEach(listeners, name, payload);
    } else if (kind === "moved") {
      callEach(moveListeners, MOVED, payload);
    }
  }

  // Dragging the window. The move starts once the pointer moves with the primary button held,
  // as in GTK's own title bars: a window manager that started moving on the press itself would
  // swallow the next press (no double click reaches the page) and would keep moving a window
  // whose button was let go before it took over.
  const DRAG_THRESHOLD = 3;
  let press = null; // {x, y} of the primary button while it is held
  let pendingDrag = null; // {x, y, resolve} once a drag has been asked for
  function endPendingDrag() {
    if (pendingDrag !== null) pendingDrag.resolve(null);
    pendingDrag = null;
  }
  function startDragging() {
    if (press === null) return operation("window.start_dragging");
    endPendingDrag();
    return new Promise((resolve) => {
      pendingDrag = { x: press.x, y: press.y, resolve };
    });
  }
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button === 0) press = { x: event.screenX, y: event.screenY };
    },
    true,
  );
  document.addEventListener(
    "mousemove",
    (event) => {
      if (pendingDrag === null) return;
      if ((event.buttons & 1) === 0) return endPendingDrag();
      if (Math.abs(event.screenX - pendingDrag.x) < DRAG_THRESHOLD && Math.abs(event.screenY - pendingDrag.y) < DRAG_THRESHOLD) {
        return;
      }
      const { resolve } = pendingDrag;
      pendingDrag = null;
      operation("window.start_dragging").then(resolve, resolve);
    },
    true,
  );
  document.addEventListener(
    "mouseup",
    (event) => {
      if (event.button === 0) press = null;
      endPendingDrag();
    },
    true,
  );

  // The drag region: a primary press on an element that itself carries the mark.
  const DRAG_MARK = "data-kelvado-drag-region";
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0) return;
      const target = event.target;
      if (!(target instanceof Element) || !target.hasAttribute(DRAG_MARK)) return;
      event.preventDefault();
      if (event.detail === 2) {
        endPendingDrag();
        operation("window.internal_toggle_maximize").catch(() => {});
      } else {
        startDragging().catch(() => {});
      }
    },
    true,
  );

  // A file dropped on a page is never opened in its place.
  const keepFilesOut = (event) => {
    const transfer = event.dataTransfer;
    if (transfer && Array.from(transfer.types || []).includes("Files")) event.preventDefault();
  };
  window.addEventListener("dragover", keepFilesOut, true);
  window.addEventListener("drop", keepFilesOut, true);

  const api = Object.freeze({
    invoke,
    event: Object.freeze({ listen, unlisten, emit }),
    window: Object.freeze({
      label: config.label,
      hide: () => operation("window.hide"),
      startDragging,
      toggleMaximize: () => operation("window.internal_toggle_maximize"),
      onMoved,
    }),
    opener: Object.freeze({ openUrl: (url) => operation("opener.open_url", { url }) }),
    os: Object.freeze(Object.assign({}, config.os)),
  });

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__KELVADO__", Object.assign({ value: api }, fixed));
  Object.defineProperty(window, "__KELVADO_DELIVER__", Object.assign({ value: deliver }, fixed));
})
