// The start page only sends the view on to the popup page.
import "./styles/app.css";

window.location.href = "/popup.html";
