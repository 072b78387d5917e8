import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { translations } from "../src/translations.js";

// The page sources, beside this folder (vitest runs with ui/ as its root).
const SOURCES = join(dirname(fileURLToPath(new URL(import.meta.url, "file:///"))), "..", "src") + "/";

function pageSources(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return pageSources(path);
    return /\.(vue|js)$/.test(entry.name) && entry.name !== "translations.js" ? [path] : [];
  });
}

// Every key a source passes to t() as a literal text, in templates and scripts alike.
function lookedUpKeys(source) {
  return Array.from(source.matchAll(/(?<![\w$.])t\(\s*(["'`])([^"'`$]+)\1\s*\)/g), (m) => m[2]);
}

describe("the text table", () => {
  it("has the same keys in English and German and no empty text", () => {
    expect(Object.keys(translations)).toEqual(["en", "de"]);
    expect(Object.keys(translations.de)).toEqual(Object.keys(translations.en));
    expect(Object.keys(translations.en)).toHaveLength(150);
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
    const sample = `{{ t('go') }} :placeholder="t(&quot;x&quot;)" t("search_tasks") t(\`history\`)
      t(key) cart("nope") obj.t("nope") $t("nope")`;
    expect(lookedUpKeys(sample)).toEqual(["go", "search_tasks", "history"]);
  });

  it("has a text in both languages for every key a page looks up", () => {
    const files = pageSources(SOURCES);
    expect(files.some((file) => file.endsWith("localization.js"))).toBe(true);
    const missing = files.flatMap((file) =>
      lookedUpKeys(readFileSync(file, "utf8"))
        .filter((key) => !Object.hasOwn(translations.en, key) || !Object.hasOwn(translations.de, key))
        .map((key) => `${file.slice(SOURCES.length)}: ${key}`),
    );
    expect(missing).toEqual([]);
  });
});
