import { createApp } from "vue";
import "../styles/app.css";
import "./settings.css";
import SettingsView from "./SettingsView.vue";

createApp(SettingsView).mount("#app");
