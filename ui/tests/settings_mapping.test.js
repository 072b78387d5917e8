import { afterEach, describe, expect, it } from "vitest";
import { flushPromises } from "@vue/test-utils";
import { CONNECTED_STORE, PROPERTIES, mountSettings } from "./settings_fixture.js";

let page;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

describe("the property mapping", () => {
  it.each([
    ["start_time_prop", ["Created (created_time)", "End (date)", "Start (date)"], "date, created_time, last_edited_time"],
    ["end_time_prop", ["Created (created_time)", "End (date)", "Start (date)"], "date, created_time, last_edited_time"],
    ["person_prop", ["Owner (created_by)", "Person (people)"], "people, created_by, last_edited_by"],
    ["task_prop", ["Task (relation)"], "relation"],
    ["status_prop", ["Phase (select)", "State (status)"], "status, select"],
  ])("%s offers only the types it can write", async (key, offered, types) => {
    page = await mountSettings({ store: CONNECTED_STORE });
    expect(page.options(`#mapping-${key}`)).toEqual(["Select property...", ...offered]);
    expect(page.mapping(key).querySelector(".prop-help code").textContent).toBe(types);
  });

  it("marks the start time required and the others optional", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const badges = page.findAll(".prop-grid > .prop-item:not(.status-value) .badge").map((badge) => badge.text());
    expect(badges).toEqual(["Required", "Optional", "Optional", "Optional", "Optional"]);
  });

  it("warns where the database has no property of a mapping's types", async () => {
    page = await mountSettings({
      store: CONNECTED_STORE,
      workspace: { properties: PROPERTIES.filter((property) => property.type !== "relation") },
    });
    expect(page.mapping("task_prop").querySelector(".field-hint-warn").textContent.trim()).toBe(
      "No compatible properties found in this database. Supported types: relation",
    );
    expect(page.mapping("start_time_prop").querySelector(".field-hint-warn")).toBeNull();
  });

  it.each([
    [
      "en",
      { start_time_prop: "Begin" },
      "start_time_prop",
      'Property "Begin" not found in database — was it renamed or deleted?',
    ],
    ["de", { start_time_prop: "Begin" }, "start_time_prop", 'Eigenschaft "Begin" nicht gefunden — wurde sie umbenannt oder gelöscht?'],
    [
      "en",
      { start_time_prop: "Name" },
      "start_time_prop",
      'Wrong type: "title" — expected: date, created_time, last_edited_time',
    ],
    ["de", { status_prop: "Billable" }, "status_prop", 'Falscher Typ: "checkbox" — erwartet: status, select'],
    ["en", { person_prop: "Task" }, "person_prop", 'Wrong type: "relation" — expected: people, created_by, last_edited_by'],
  ])("checks a stored mapping (%s, %j)", async (language, stored, key, message) => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, language, ...stored } });
    const item = page.mapping(key);
    expect(item.querySelector(".field-error-text").textContent).toBe(message);
    expect(item.querySelector("select").classList.contains("field-error")).toBe(true);
    // The stored name is not among the offered ones: nothing is shown selected, and it stays.
    expect(item.querySelector("select").selectedIndex).toBe(-1);
    expect(page.find(".mapping").exists()).toBe(true);
  });

  it("a sound mapping shows no check text", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, end_time_prop: "End", status_prop: "State" } });
    expect(page.findAll(".prop-grid .field-error-text").map((text) => text.text())).toEqual([
      "Pick which value means 'Running'",
      "Pick which value means 'Stopped'",
    ]);
    expect(page.find("#mapping-end_time_prop").classes()).not.toContain("field-error");
  });

  it("a database change keeps the mappings, and a name the new database lacks turns red", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, end_time_prop: "End" } });
    page.bridge.handle("notion_fetch_properties", ({ databaseId }) =>
      databaseId === "db-archive" ? PROPERTIES.filter((property) => property.name !== "End") : PROPERTIES,
    );
    await page.choose("#database-select", "db-archive");
    expect(page.bridge.invocations.at(-2)).toEqual({ command: "notion_fetch_properties", args: { databaseId: "db-archive" } });
    expect(page.lastSaved()).toMatchObject({ selected_database_id: "db-archive", start_time_prop: "Start", end_time_prop: "End" });
    expect(page.mapping("end_time_prop").querySelector(".field-error-text").textContent).toBe(
      'Property "End" not found in database — was it renamed or deleted?',
    );
  });

  it('choosing "Select database..." lists nothing and keeps the previous properties', async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const listings = page.commands().filter((command) => command === "notion_fetch_properties").length;
    await page.choose("#database-select", null);
    expect(page.commands().filter((command) => command === "notion_fetch_properties")).toHaveLength(listings);
    expect(page.lastSaved().selected_database_id).toBeNull();
    expect(page.find(".mapping").exists()).toBe(true);
    expect(page.text(".validation-msg")).toBe("Please complete all required fields");
  });

  it("keeps the properties of the database chosen last when an earlier listing answers later", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    const slow = page.bridge.pending("notion_fetch_properties");
    await page.choose("#database-select", "db-archive");
    page.bridge.handleOnce("notion_fetch_properties", () => [{ id: "When", name: "When", type: "date", options: [] }]);
    await page.choose("#database-select", "db-tasks");
    expect(page.options("#mapping-start_time_prop")).toEqual(["Select property...", "When (date)"]);
    slow.resolve(PROPERTIES);
    await flushPromises();
    expect(page.options("#mapping-start_time_prop")).toEqual(["Select property...", "When (date)"]);
  });

  it("a failed listing takes the mapping block away without a message", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    page.bridge.handleOnce("notion_fetch_properties", () => {
      throw "HTTP 404";
    });
    await page.choose("#database-select", "db-archive");
    expect(page.find(".mapping").exists()).toBe(false);
    expect(page.find(".banner.error").exists()).toBe(false);
  });
});

describe("the status mapping", () => {
  it("offers the mapped property's values for Running and Stopped and stores their choice", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    expect(page.find("#status-status_running").exists()).toBe(false);
    await page.choose("#mapping-status_prop", "State");
    expect(page.lastSaved()).toMatchObject({ status_prop: "State", status_prop_type: "status" });
    expect(page.options("#status-status_running")).toEqual(["Select property...", "Not started", "In progress", "Done"]);
    expect(page.mapping("status_running").querySelector(".field-error-text").textContent).toBe(
      "Pick which value means 'Running'",
    );
    // A missing value is pointed out, but does not hold the save back.
    expect(page.find(".save-btn").element.disabled).toBe(false);
    await page.choose("#status-status_running", "In progress");
    await page.choose("#status-status_stopped", "Done");
    expect(page.lastSaved()).toMatchObject({ status_running: "In progress", status_stopped: "Done" });
    expect(page.find(".prop-grid .field-error-text").exists()).toBe(false);
  });

  it("stores the type of a select property, and none for both keys on the empty choice", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, status_prop: "State", status_prop_type: "status" } });
    await page.choose("#mapping-status_prop", "Phase");
    expect(page.lastSaved()).toMatchObject({ status_prop: "Phase", status_prop_type: "select" });
    await page.choose("#mapping-status_prop", null);
    expect(page.lastSaved()).toMatchObject({ status_prop: null, status_prop_type: null });
  });

  it("says twice that a status property without options has none", async () => {
    const properties = [...PROPERTIES, { id: "Empty", name: "Empty", type: "status", options: [] }];
    page = await mountSettings({ store: { ...CONNECTED_STORE, status_prop: "Empty" }, workspace: { properties } });
    const hints = page.findAll(".status-value .field-hint-warn").map((hint) => hint.text());
    expect(hints).toEqual([
      "No options found — make sure the status property has values defined in Notion.",
      "No options found — make sure the status property has values defined in Notion.",
    ]);
    expect(page.find("#status-status_running").exists()).toBe(false);
  });

  // As the type comes only from the loaded properties, an edit made while they are not loaded
  // must not wipe it: a later start would write the status in the wrong form.
  it("keeps the stored type when a switch is toggled while no properties are loaded", async () => {
    page = await mountSettings({
      store: { ...CONNECTED_STORE, status_prop: "Phase", status_prop_type: "select" },
      setup: (bridge) =>
        bridge.handle("notion_fetch_properties", () => {
          throw "offline";
        }),
    });
    expect(page.find(".mapping").exists()).toBe(false);
    await page.find(".behaviour-card .switch input").setValue(false);
    await flushPromises();
    expect(page.lastSaved()).toMatchObject({ stop_on_sleep: false, status_prop: "Phase", status_prop_type: "select" });
  });

  it("clears the stored type on any change once no status property is mapped", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, status_prop: null, status_prop_type: "status" } });
    await page.find(".behaviour-card .switch input").setValue(false);
    await flushPromises();
    expect(page.lastSaved()).toMatchObject({ status_prop: null, status_prop_type: null });
  });

  it("corrects the stored type from the loaded property on the next change", async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, status_prop: "Phase", status_prop_type: "status" } });
    await page.choose(".task-source-card select", "db-tasks");
    expect(page.lastSaved()).toMatchObject({ optional_task_database_id: "db-tasks", status_prop_type: "select" });
  });
});

describe("the people", () => {
  it("appear after a connect that found people, and only while a person property is mapped", async () => {
    page = await mountSettings({ store: CONNECTED_STORE });
    expect(page.find(".people-field").exists()).toBe(false);
    await page.choose("#mapping-person_prop", "Person");
    expect(page.findAll(".people-field")).toHaveLength(2);
    expect(page.options("#people-track_as_person_id")).toEqual([
      "Auto-detect (API token owner)",
      "Ada (ada@example.com)",
      "Bo",
    ]);
    expect(page.options("#people-history_filter_person_id")).toEqual(["Everyone (no filter)", "Ada (ada@example.com)", "Bo"]);
    // Nothing stored yet: the core assigns the token's owner, and the track-as list says so.
    expect(page.find("#people-track_as_person_id").element.selectedIndex).toBe(0);
    expect(page.find("#people-history_filter_person_id").element.selectedIndex).toBe(0);
    // Showing it stores nothing: the next save carries the setting as it was.
    await page.choose(".task-source-card select", "db-tasks");
    expect(page.lastSaved().track_as_person_id).toBeNull();
  });

  it("name a stored person that the workspace no longer lists by the id, never as a blank", async () => {
    page = await mountSettings({
      store: { ...CONNECTED_STORE, person_prop: "Person", track_as_person_id: "u-gone", history_filter_person_id: "u-gone" },
    });
    for (const id of ["#people-track_as_person_id", "#people-history_filter_person_id"]) {
      const list = page.find(id).element;
      expect(page.options(id)).toHaveLength(4);
      expect(list.options[list.selectedIndex].textContent.trim()).toBe("u-gone");
    }
    await page.choose("#people-track_as_person_id", "u-bo");
    expect(page.lastSaved()).toMatchObject({ track_as_person_id: "u-bo", history_filter_person_id: "u-gone" });
    expect(page.options("#people-track_as_person_id")).toHaveLength(3);
  });

  it('store the empty text for auto-detect, a person\'s id, and none for "Everyone"', async () => {
    page = await mountSettings({ store: { ...CONNECTED_STORE, person_prop: "Person", history_filter_person_id: "u-bo" } });
    await page.choose("#people-track_as_person_id", "u-ada");
    expect(page.lastSaved().track_as_person_id).toBe("u-ada");
    await page.choose("#people-track_as_person_id", "");
    expect(page.lastSaved().track_as_person_id).toBe("");
    await page.choose("#people-history_filter_person_id", null);
    expect(page.lastSaved().history_filter_person_id).toBeNull();
  });
});
