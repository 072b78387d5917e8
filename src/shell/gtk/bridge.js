// The page side of the shell, injected at document start into the top frame of every page view.
// It publishes window.__KELVADO__, the one way a page reaches the program:
//
//   invoke(command, args = {})        a promise of the command's JSON result; rejects with the
//                                     error text (a string)
//   event.listen(name, handler)       a promise of an unlisten function; handler({event, id, payload})
//   event.unlisten(name, id)          stops a listener
//   event.emit(name, payload)         sends an event to every listener of every page
//   window.label                      the label of the page's window
//   window.hide()                     hides the page's own window
//   window.startDragging()            lets the pointer move the window (during a primary press)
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
// The shell appends the call with this page's settings ({label, os}).
(function (config) {
  "use strict";

  if (Object.prototype.hasOwnProperty.call(window, "__KELVADO__")) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvado;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // One message to the shell; the answer is {"value": ...} or {"error": "text"}.
  function send(message) {
    if (!channel) return Promise.reject("The shell bridge is not available");
    let text;
    try {
      text = stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(text).then(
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
    return send({ command, args: args === undefined ? {} : args });
  }

  function operation(name, args) {
    return send({ operation: name, args: args === undefined ? {} : args });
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

  // The drag region. The window starts moving once the pointer moves with the button held:
  // a window manager that moved the window from the press itself would take the next press
  // too, and a double click would never reach the page.
  const DRAG_MARK = "data-kelvado-drag-region";
  const DRAG_THRESHOLD = 3;
  let armed = null; // {x, y} of the press on a drag region
  document.addEventListener(
    "mousedown",
    (event) => {
      armed = null;
      if (event.button !== 0) return;
      const target = event.target;
      if (!(target instanceof Element) || !target.hasAttribute(DRAG_MARK)) return;
      event.preventDefault();
      if (event.detail === 2) {
        operation("window.internal_toggle_maximize").catch(() => {});
      } else {
        armed = { x: event.screenX, y: event.screenY };
      }
    },
    true,
  );
  document.addEventListener(
    "mousemove",
    (event) => {
      if (armed === null) return;
      if ((event.buttons & 1) === 0) {
        armed = null;
        return;
      }
      if (Math.abs(event.screenX - armed.x) < DRAG_THRESHOLD && Math.abs(event.screenY - armed.y) < DRAG_THRESHOLD) {
        return;
      }
      armed = null;
      operation("window.start_dragging").catch(() => {});
    },
    true,
  );
  document.addEventListener("mouseup", () => (armed = null), true);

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
      startDragging: () => operation("window.start_dragging"),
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
