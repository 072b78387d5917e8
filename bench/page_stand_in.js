// bench/compare: the page bridge's stand-in for a browser window on the bench's own page server
// (page_server.h). Calls go to the server and are refused there, as the bare web view refuses
// them; built-in operations succeed, doing nothing. Once the page has loaded, it runs the
// bench's scripts.
(() => {
  "use strict";
  const post = (path, body) => fetch(path, { method: "POST", body }).then((response) => response.text());
  const nothing = () => Promise.resolve(null);
  const listen = () => Promise.resolve(() => Promise.resolve(null));
  window.__KELVADO__ = Object.freeze({
    invoke(command, args) {
      return post("/__bench/invoke", JSON.stringify({ command, args: args === undefined ? {} : args })).then((text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
        return answer.value;
      });
    },
    event: Object.freeze({ listen, unlisten: nothing, emit: nothing }),
    window: Object.freeze({ label: "popup", hide: nothing, startDragging: nothing, toggleMaximize: nothing, onMoved: listen }),
    opener: Object.freeze({ openUrl: nothing }),
    os: Object.freeze({ eol: "\n", type: "linux", platform: "linux", family: "unix", version: "", arch: "x86_64", exeExtension: "" }),
  });

  const AsyncFunction = (async () => {}).constructor;
  async function serve() {
    for (;;) {
      let script;
      try {
        const response = await fetch("/__bench/next");
        if (response.status !== 200) continue;
        script = await response.text();
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 200));
        continue;
      }
      let answer;
      try {
        answer = { ok: true, value: await new AsyncFunction(script)() };
      } catch (error) {
        answer = { ok: false, error: String(error) };
      }
      await post("/__bench/result", JSON.stringify(answer)).catch(() => {});
    }
  }
  window.addEventListener("load", () => setTimeout(serve, 0));
})();
