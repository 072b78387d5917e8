import { afterEach, describe, expect, it, vi } from "vitest";
import { flushPromises } from "@vue/test-utils";
import { CONNECTED_STORE, DATABASES, EMPTY_STORE, mountSettings } from "./settings_fixture.js";

let page;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

describe("loading the settings page", () => {
  it("with an empty store loads the settings and the notices and nothing else, and shows what is still missing", async () => {
    page = await mountSettings({ store: EMPTY_STORE });
    expect(page.commands().sort()).toEqual(["notices_load", "settings_load"]);
    expect(page.find(".token-input").element.value).toBe("");
    expect(page.find(".token-input").attributes("type")).toBe("password");
    expect(page.find(".notion-card .action-btn").element.disabled).toBe(true);
    expect(page.find(".mapping").exists()).toBe(false);
    expect(page.find(".people-field").exists()).toBe(false);
    expect(page.text(".no-shortcut")).toBe("—");
    expect(page.text(".validation-msg")).toBe("Please complete all required fields");
    expect(page.find(".save-btn").element.disabled).toBe(true);
  });

  it("shows nothing until the settings have arrived", async () => {
    page = await mountSettings({ setup: (bridge) => bridge.pending("settings_load") });
    expect(page.find(".settings").exists()).toBe(true);
    expect(page.find(".settings").element.children).toHaveLength(0);
  });

  it("with a stored token and database hands the token over, connects and lists the properties, in order", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    expect(page.commands().filter((command) => command === "notices_load")).toHaveLength(1);
    expect(page.ownCommands()).toEqual([
      "settings_load",
      "notion_update_token",
      "notion_update_token",
      "notion_test_connection",
      "notion_fetch_databases",
      "notion_fetch_users",
      "notion_fetch_properties",
      "notion_fetch_properties",
    ]);
    const invocations = page.ownInvocations();
    expect(invocations[1].args).toEqual({ token: "secret_token" });
    expect(invocations[6].args).toEqual({ databaseId: "db-time" });
    expect(page.text(".banner.success")).toBe("Connected successfully! (3 databases)");
    expect(page.find(".notion-card .status-dot").classes()).toContain("complete");
    expect(page.find(".database-card .status-dot").classes()).toContain("complete");
    expect(page.find(".validation-msg").exists()).toBe(false);
    expect(page.find(".save-btn").element.disabled).toBe(false);
  });

  it("sets the stored language before anything is shown", async () => {
    page = await mountSettings({ store: { ...EMPTY_STORE, language: "de" } });
    expect(page.text("h1")).toBe("kelvado Einstellungen");
    expect(page.text(".validation-msg")).toBe("Bitte fülle alle erforderlichen Felder aus");
  });

  it("ends the sequence when the core refuses the stored token, and the page stays usable", async () => {
    page = await mountSettings({
      store: CONNECTED_STORE,
      setup: (bridge) =>
        bridge.handleOnce("notion_update_token", () => {
          throw "token refused";
        }),
    });
    expect(page.ownCommands()).toEqual(["settings_load", "notion_update_token"]);
    expect(page.find(".banner").exists()).toBe(false);
    await page.click(".notion-card .action-btn");
    expect(page.text(".banner.success")).toBe("Connected successfully! (3 databases)");
  });

  it("takes the defaults, shortcut included, when the settings cannot be loaded", async () => {
    page = await mountSettings({
      setup: (bridge) =>
        bridge.handle("settings_load", () => {
          throw "store unreadable";
        }),
    });
    expect(page.findAll(".shortcut-keys kbd").map((key) => key.text())).toEqual(["Ctrl", "Shift", "S"]);
  });
});

describe("data files set aside at start", () => {
  const SETTINGS_ASIDE = { file: "settings.json", kept_as: "settings.json.corrupt-1700000000" };
  const QUEUE_ASIDE = { file: "pending_writes.json", kept_as: "pending_writes.json.corrupt-1700000000" };
  const banners = () => page.findAll(".body > .set-aside").map((banner) => banner.text());

  it("are said above the cards, in the page's language, with the files the core hears of later", async () => {
    page = await mountSettings({
      setup: (bridge) => bridge.handle("notices_load", () => ({ data_files_set_aside: [SETTINGS_ASIDE], refused_write: null })),
    });
    expect(banners()).toEqual([
      "settings.json could not be read, so kelvado started without it. The old file is kept as settings.json.corrupt-1700000000.",
    ]);
    expect(page.find(".body").element.firstElementChild.classList.contains("set-aside")).toBe(true);
    expect(page.find(".body > .set-aside").classes()).toContain("error");

    page.bridge.emit("data-files-set-aside", [SETTINGS_ASIDE, QUEUE_ASIDE]);
    await page.click(".lang-btn:nth-child(2)");
    expect(banners()).toEqual([
      "settings.json konnte nicht gelesen werden, daher hat kelvado ohne diese Datei gestartet. Die alte Datei bleibt erhalten als settings.json.corrupt-1700000000.",
      "pending_writes.json konnte nicht gelesen werden, daher hat kelvado ohne diese Datei gestartet. Die alte Datei bleibt erhalten als pending_writes.json.corrupt-1700000000.",
    ]);
  });

  it("none set aside, or notices_load failing, shows no banner", async () => {
    page = await mountSettings();
    expect(banners()).toEqual([]);
    page.unmount();
    page = await mountSettings({
      setup: (bridge) =>
        bridge.handle("notices_load", () => {
          throw "Command notices_load not found";
        }),
    });
    expect(banners()).toEqual([]);
    expect(page.find(".token-input").exists()).toBe(true);
  });
});

describe("connecting to Notion", () => {
  const typeToken = async (token) => {
    const input = page.find(".token-input");
    await input.setValue(token);
  };

  it.each([
    [[DATABASES[0]], "en", "Connected successfully! (1 database)"],
    [DATABASES, "en", "Connected successfully! (3 databases)"],
    [[], "en", "Connected successfully! (0 databases)"],
    [[DATABASES[0]], "de", "Erfolgreich verbunden! (1 database)"],
  ])("counts what it found: %j in %s", async (databases, language, banner) => {
    page = await mountSettings({ store: { ...EMPTY_STORE, language }, workspace: { databases } });
    await typeToken("secret_new");
    expect(page.find(".notion-card .action-btn").element.disabled).toBe(false);
    await page.click(".notion-card .action-btn");
    expect(page.text(".banner.success")).toBe(banner);
    expect(page.ownCommands().slice(1)).toEqual([
      "notion_update_token",
      "notion_test_connection",
      "notion_fetch_databases",
      "notion_fetch_users",
    ]);
    // The token goes as typed; the core trims it.
    expect(page.ownInvocations()[1].args).toEqual({ token: "secret_new" });
  });

  it("shows the spinner and keeps the button disabled while it runs", async () => {
    page = await mountSettings();
    await typeToken("secret_new");
    const test = page.bridge.pending("notion_test_connection");
    await page.click(".notion-card .action-btn");
    expect(page.find(".btn-spinner").exists()).toBe(true);
    expect(page.find(".notion-card .action-btn").element.disabled).toBe(true);
    expect(page.find(".banner").exists()).toBe(false);
    test.resolve(true);
    await flushPromises();
    expect(page.find(".btn-spinner").exists()).toBe(false);
    expect(page.find(".notion-card .action-btn").element.disabled).toBe(false);
  });

  it.each(["notion_update_token", "notion_test_connection", "notion_fetch_databases"])(
    "a failing %s shows its error and keeps what the lists held",
    async (failing) => {
      page = await mountSettings({ store: CONNECTED_STORE });
      const databasesBefore = page.options("#database-select");
      const mappingsBefore = page.options("#mapping-start_time_prop");
      page.bridge.handleOnce(failing, () => {
        throw "HTTP 401 Unauthorized";
      });
      const before = page.commands().length;
      await page.click(".notion-card .action-btn");
      expect(page.text(".banner.error")).toBe("HTTP 401 Unauthorized");
      expect(page.find(".banner.success").exists()).toBe(false);
      expect(page.find(".notion-card .status-dot").classes()).not.toContain("complete");
      // The steps after the failing one are skipped.
      const sent = page.commands().slice(before);
      expect(sent[sent.length - 1]).toBe(failing);
      expect(page.options("#database-select")).toEqual(databasesBefore);
      expect(page.options("#mapping-start_time_prop")).toEqual(mappingsBefore);
    },
  );

  it("names the failure in general terms when it carries no text, in the page's language", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, language: "de" } });
    page.bridge.handleOnce("notion_test_connection", () => {
      throw "";
    });
    await page.click(".notion-card .action-btn");
    expect(page.text(".banner.error")).toBe("Verbindung fehlgeschlagen");
  });

  it("a token of blanks is sent all the same, and the core's refusal shows", async () => {
    page = await mountSettings({
      setup: (bridge) =>
        bridge.handle("notion_test_connection", () => {
          throw "No API token provided";
        }),
    });
    await typeToken("   ");
    expect(page.find(".notion-card .action-btn").element.disabled).toBe(false);
    await page.click(".notion-card .action-btn");
    expect(page.bridge.invocations.find((call) => call.command === "notion_update_token").args).toEqual({ token: "   " });
    expect(page.text(".banner.error")).toBe("No API token provided");
  });

  it("goes on without people when only the users listing fails", async () => {
    page = await mountSettings({
      store: { ...CONNECTED_STORE, person_prop: "Person" },
      setup: (bridge) =>
        bridge.handle("notion_fetch_users", () => {
          throw "HTTP 500";
        }),
    });
    expect(page.text(".banner.success")).toBe("Connected successfully! (3 databases)");
    expect(page.find(".mapping").exists()).toBe(true);
    expect(page.find(".people-field").exists()).toBe(false);
  });

  it("lists the databases by title whatever their case, each as its icon and title", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    expect(page.options("#database-select")).toEqual(["Select database...", "📦 Archive", "tasks", "⏱ Time entries"]);
    // A database without an icon keeps the blank before its title.
    expect(page.findAll("#database-select option")[2].element.textContent).toBe(" tasks");
    expect(page.options(".task-source-card select")).toEqual([
      "None (use default behavior)",
      "📦 Archive",
      "tasks",
      "⏱ Time entries",
    ]);
  });

  it("shows Notion's names as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    page = await mountSettings({
      store: CONNECTED_STORE,
      workspace: { databases: [{ id: "db-time", title: hostile, icon: null }] },
    });
    expect(page.find("#database-select img").exists()).toBe(false);
    expect(page.options("#database-select")[1]).toBe(hostile);
  });

  it("shows or hides the token with the eye button", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const eye = page.find(".eye-toggle");
    expect(eye.attributes("title")).toBe("Show token");
    await page.click(".eye-toggle");
    expect(page.find(".token-input").attributes("type")).toBe("text");
    expect(eye.attributes("title")).toBe("Hide token");
    await page.click(".eye-toggle");
    expect(page.find(".token-input").attributes("type")).toBe("password");
  });

  it("never writes the token to the console, on success or failure", async () => {
    const written = [];
    for (const method of ["log", "info", "warn", "error", "debug"]) {
      vi.spyOn(console, method).mockImplementation((...parts) => written.push(parts.map(String).join(" ")));
    }
    try {
      page = await mountSettings({
        store: CONNECTED_STORE,
        setup: (bridge) => {
          bridge.handleOnce("notion_fetch_users", () => {
            throw "HTTP 500";
          });
          bridge.handle("settings_save", () => {
            throw "disk full";
          });
        },
      });
      await page.find(".token-input").trigger("blur");
      page.bridge.handleOnce("notion_test_connection", () => {
        throw "HTTP 401 Unauthorized";
      });
      await page.click(".notion-card .action-btn");
      await page.click(".shortcut-recorder");
      await page.press({ code: "KeyK", key: "k", ctrlKey: true });
      // The page did write its lines (the shortcut's), just not the token.
      expect(written).toContain("Shortcut registered: CmdOrCtrl+K");
      expect(written.some((line) => line.includes("secret_token"))).toBe(false);
    } finally {
      vi.restoreAllMocks();
    }
  });
});
