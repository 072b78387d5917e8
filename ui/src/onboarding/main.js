import { createApp } from "vue";
import "../styles/app.css";
import "../styles/pointerFocus.js";
import "../styles/keyboardFocus.js";
import "./onboarding.css";
import OnboardingView from "./OnboardingView.vue";

createApp(OnboardingView).mount("#app");
