import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { translations } from "../src/translations.js";

// The page sources, beside this folder (vitest runs with ui/ as its root).
const SOURCES = join(dirname(fileURLToPath(new URL(import.meta.url, "file:///"))), "..", "src") + "/";

function sourcesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourcesUnder(path);
    return /\.(vue|js)$/.test(entry.name) && entry.name !== "translations.js" ? [path] : [];
  });
}

// The keys a page's sources look up: every literal passed to t(), in templates and scripts
// alike, and, where t() is given a field of a table (t(row.title)), every key-shaped literal
// that the page's sources set under that field's name (title: "slide1_title").
function lookedUpKeys(sources) {
  const text = sources.join("\n");
  const keys = Array.from(text.matchAll(/(?<![\w$.])t\(\s*(["'`])([^"'`$]+)\1\s*\)/g), (m) => m[2]);
  const fields = new Set(Array.from(text.matchAll(/(?<![\w$.])t\(\s*[\w$.[\]]*\.(\w+)\s*\)/g), (m) => m[1]));
  for (const field of fields) {
    const setting = new RegExp(`\\b${field}\\s*:\\s*(["'\`])([a-z][a-z0-9]*(?:_[a-z0-9]+)*)\\1`, "g");
    for (const m of text.matchAll(setting)) keys.push(m[2]);
  }
  return [...new Set(keys)];
}

describe("the text table", () => {
  it("has the same keys in English and German and no empty text", () => {
    expect(Object.keys(translations)).toEqual(["en", "de"]);
    expect(Object.keys(translations.de)).toEqual(Object.keys(translations.en));
    expect(Object.keys(translations.en)).toHaveLength(176);
    for (const code of ["en", "de"]) {
      for (const [key, text] of Object.entries(translations[code])) {
        expect(typeof text, `${code}.${key}`).toBe("string");
        expect(text.trim(), `${code}.${key}`).not.toBe("");
      }
    }
  });

  it("holds the texts as plain text with their letters as they are", () => {
    const all = [...Object.values(translations.en), ...Object.values(translations.de)];
    expect(all.filter((text) => /[<>\n{}]/.test(text))).toEqual([]);
    expect(translations.de.skip).toBe("Überspringen");
    expect(translations.en.status_no_options).toContain(" — ");
    expect(translations.en.api_token_placeholder).toHaveLength(16);
    expect(translations.de.api_token_placeholder).toBe(translations.en.api_token_placeholder);
    expect(translations.en.no_history_title).toBe(translations.en.no_history);
  });

  it("finds the keys that a source looks up", () => {
    const template = `{{ t('go') }} t("search_tasks") t(\`history\`) t(key) cart("nope") obj.t("nope") $t("nope")`;
    const table = `const rows = [{ title: "slide1_title", color: "not_a_key" }, { title: "English" }];
      const shown = rows.map((row) => t(row.title));`;
    expect(lookedUpKeys([template, table])).toEqual(["go", "search_tasks", "history", "slide1_title"]);
  });

  it.each(["popup", "settings", "onboarding"])("has a text in both languages for every key the %s page looks up", (page) => {
    const sources = sourcesUnder(join(SOURCES, page)).map((file) => readFileSync(file, "utf8"));
    expect(sources.length).toBeGreaterThan(0);
    const missing = lookedUpKeys(sources).filter(
      (key) => !Object.hasOwn(translations.en, key) || !Object.hasOwn(translations.de, key),
    );
    expect(missing).toEqual([]);
  });
});
