import { describe, expect, it } from "vitest";
import { mount } from "@vue/test-utils";
import PopupView from "../src/popup/PopupView.vue";
import SettingsView from "../src/settings/SettingsView.vue";
import OnboardingView from "../src/onboarding/OnboardingView.vue";
import { t } from "../src/localization.js";

describe("page views", () => {
  it.each([
    ["popup", PopupView],
    ["settings", SettingsView],
    ["onboarding", OnboardingView],
  ])("the %s view mounts into #app with its page root", (name, view) => {
    document.body.innerHTML = '<div id="app"></div>';
    const wrapper = mount(view, { attachTo: "#app" });
    const root = document.querySelector(`#app .${name}-page`);
    expect(root).not.toBeNull();
    expect(wrapper.element).toBe(root);
    wrapper.unmount();
    expect(document.querySelector(`.${name}-page`)).toBeNull();
  });
});

describe("localization", () => {
  it("gives the key itself for a text it does not have", () => {
    expect(t("no.such.key")).toBe("no.such.key");
    expect(t("constructor")).toBe("constructor");
  });
});
