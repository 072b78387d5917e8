// A stand-in for the shell's page bridge (window.__KELVADO__) in page tests. It records what the
// page asks for and lets a test answer commands, hold them open and deliver events.
//
//   const bridge = installFakeBridge({ label: "popup" });
//   bridge.invocations           [{ command, args }] in invocation order
//   bridge.handle(name, fn)      fn(args) => value | Promise; a thrown string (or a rejected
//                                promise) becomes the command's error text
//   bridge.handleOnce(name, fn)  the same, for the next invocation only
//   bridge.pending(name)         the next invocation stays open until the test settles it:
//                                { args: promise of its args, promise: the same, resolve(value),
//                                  reject(text) }
//   bridge.emit(event, payload)  delivers an event to the page's listeners ({ event, id, payload })
//   bridge.emitted               [{ event, payload }] the page emitted
//   bridge.listeners(event)      how many listeners the page has for the event
//   bridge.windowCalls           ["hide", "startDragging", "toggleMaximize", ...]
//   bridge.moved(x, y)           delivers a window move to the page's onMoved handlers
//   bridge.opened                URLs given to opener.openUrl
//   bridge.uninstall()
//
// An invocation without a handler resolves null and is recorded all the same. Arguments and
// results travel through JSON, as they do between a real page and the core, so a test sees what
// the core would see and a page never holds an object of the test.

const wire = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

const errorText = (error) => (error instanceof Error ? error.message : String(error));

export function installFakeBridge(options = {}) {
  const label = options.label ?? "popup";
  const os = Object.freeze({
    eol: "\n",
    type: "linux",
    platform: "linux",
    family: "unix",
    version: "6.1.0",
    arch: "x86_64",
    exeExtension: "",
    ...(options.os ?? {}),
  });

  const handlers = new Map(); // command -> fn
  const onceQueues = new Map(); // command -> [fn], used before the standing handler
  const invocations = [];
  const emitted = [];
  const windowCalls = [];
  const opened = [];
  const eventListeners = new Map(); // event -> Map(id -> handler)
  const moveListeners = new Map(); // id -> handler
  let nextId = 1;

  function handleOnce(command, fn) {
    if (!onceQueues.has(command)) onceQueues.set(command, []);
    onceQueues.get(command).push(fn);
  }

  function takeHandler(command) {
    const queue = onceQueues.get(command);
    if (queue !== undefined && queue.length > 0) return queue.shift();
    return handlers.get(command);
  }

  function invoke(command, args) {
    const sent = wire(args === undefined ? {} : args);
    invocations.push({ command, args: sent });
    const handler = takeHandler(command);
    if (handler === undefined) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      try {
        Promise.resolve(handler(sent)).then(
          (value) => resolve(wire(value)),
          (error) => reject(errorText(error)),
        );
      } catch (error) {
        reject(errorText(error));
      }
    });
  }

  function deliverTo(listeners, event, payload) {
    for (const [id, handler] of Array.from(listeners)) handler({ event, id, payload: wire(payload) });
  }

  function listen(event, handler) {
    const id = nextId++;
    if (!eventListeners.has(event)) eventListeners.set(event, new Map());
    eventListeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }

  function unlisten(event, id) {
    const listeners = eventListeners.get(event);
    if (listeners !== undefined) listeners.delete(id);
    return Promise.resolve(null);
  }

  // As with the real shell, an event a page emits also reaches that page's own listeners.
  function pageEmit(event, payload) {
    emitted.push({ event, payload: wire(payload) });
    const listeners = eventListeners.get(event);
    if (listeners !== undefined) deliverTo(listeners, event, payload);
    return Promise.resolve(null);
  }

  function windowCall(name) {
    return () => {
      windowCalls.push(name);
      return Promise.resolve(null);
    };
  }

  function onMoved(handler) {
    const id = nextId++;
    moveListeners.set(id, handler);
    return Promise.resolve(() => {
      moveListeners.delete(id);
      return Promise.resolve(null);
    });
  }

  const api = Object.freeze({
    invoke,
    event: Object.freeze({ listen, unlisten, emit: pageEmit }),
    window: Object.freeze({
      label,
      hide: windowCall("hide"),
      startDragging: windowCall("startDragging"),
      toggleMaximize: windowCall("toggleMaximize"),
      onMoved,
    }),
    opener: Object.freeze({
      openUrl(url) {
        opened.push(url);
        return Promise.resolve(null);
      },
    }),
    os,
  });

  Object.defineProperty(window, "__KELVADO__", { value: api, configurable: true, writable: false });

  return {
    api,
    invocations,
    emitted,
    windowCalls,
    opened,
    handle(command, fn) {
      handlers.set(command, fn);
    },
    handleOnce,
    pending(command) {
      let settle;
      let gotArgs;
      const args = new Promise((resolve) => {
        gotArgs = resolve;
      });
      const result = new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
      handleOnce(command, (sent) => {
        gotArgs(sent);
        return result;
      });
      return {
        args,
        promise: args,
        resolve: (value) => settle.resolve(value),
        reject: (text) => settle.reject(text),
      };
    },
    emit(event, payload) {
      const listeners = eventListeners.get(event);
      if (listeners !== undefined) deliverTo(listeners, event, payload);
    },
    listeners(event) {
      return eventListeners.get(event)?.size ?? 0;
    },
    moved(x, y) {
      deliverTo(moveListeners, "window-moved", { x, y });
    },
    uninstall() {
      if (window.__KELVADO__ === api) delete window.__KELVADO__;
    },
  };
}
