// The five welcome slides, in the order they are shown. The three text fields are keys of the
// text table, looked up when the slide is shown so that a language change reaches them at once.
export const slides = Object.freeze([
  { icon: "\u{1F44B}", color: "#3b82f6", title: "welcome", subtitle: "welcome_sub", description: null },
  { icon: "\u23F1\uFE0F", color: "#3b82f6", title: "slide1_title", subtitle: "slide1_subtitle", description: "slide1_description" },
  { icon: "\u{1F517}", color: "#8b5cf6", title: "slide2_title", subtitle: "slide2_subtitle", description: "slide2_description" },
  { icon: "\u2328\uFE0F", color: "#f59e0b", title: "slide3_title", subtitle: "slide3_subtitle", description: "slide3_description" },
  { icon: "\u{1F30D}", color: "#22c55e", title: "slide4_title", subtitle: "slide4_subtitle", description: "slide4_description" },
].map(Object.freeze));

export const SLIDE_COUNT = slides.length;
export const LAST_SLIDE = SLIDE_COUNT - 1;
