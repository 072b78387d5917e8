import { createApp } from "vue";
import "../styles/app.css";
import "../styles/pointerFocus.js";
import { keepFocusInView } from "../styles/keyboardFocus.js";
import "./popup.css";
import PopupView from "./PopupView.vue";

createApp(PopupView).mount("#app");
keepFocusInView(".content", [".header"]);
