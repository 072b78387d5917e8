import { invokeCommand, loadSettings, saveSettings } from "../localization.js";

// Records the onboarding as done and hands over to the settings window: the stored settings are
// loaded first and saved whole, so every other setting keeps its stored value (the language
// picked on the slides is not among them). Each step starts only once the one before has
// succeeded; the first failure rejects with its error text.
export async function completeOnboarding() {
  const settings = await loadSettings();
  settings.has_completed_onboarding = true;
  await saveSettings(settings);
  await invokeCommand("close_window", { label: "onboarding" });
  await invokeCommand("open_settings_window");
}
