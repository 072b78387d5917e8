import { createApp } from "vue";
import "../styles/app.css";
import "../styles/pointerFocus.js";
import { keepFocusInView } from "../styles/keyboardFocus.js";
import "./settings.css";
import SettingsView from "./SettingsView.vue";

createApp(SettingsView).mount("#app");
keepFocusInView(".body", [".header", ".footer"]);
