import { describe, expect, it } from "vitest";
import { mount } from "@vue/test-utils";
import PopupView from "../src/popup/PopupView.vue";
import SettingsView from "../src/settings/SettingsView.vue";
import OnboardingView from "../src/onboarding/OnboardingView.vue";

describe("page views", () => {
  it.each([
    ["popup", PopupView, "popup"],
    ["settings", SettingsView, "settings"],
    ["onboarding", OnboardingView, "onboarding"],
  ])("the %s view mounts into #app with its page root", (name, view, rootClass) => {
    document.body.innerHTML = '<div id="app"></div>';
    const wrapper = mount(view, { attachTo: "#app" });
    const root = document.querySelector(`#app .${rootClass}`);
    expect(root).not.toBeNull();
    expect(wrapper.element).toBe(root);
    wrapper.unmount();
    expect(document.querySelector(`.${rootClass}`)).toBeNull();
  });
});
