// The page and its tests: ESLint's recommended rules; the layout is Prettier's (.prettierrc.json).
import js from "@eslint/js";
import globals from "globals";

export default [
  js.configs.recommended,
  {
    // `const { token, ...record } = settings` is how a field is left out of a copy.
    rules: { "no-unused-vars": ["error", { ignoreRestSiblings: true }] },
  },
  {
    // Comparisons say which values they mean; bindings that never change say so; a braceless body
    // stays on its own line.
    rules: {
      eqeqeq: "error",
      "prefer-const": "error",
      "no-var": "error",
      curly: ["error", "multi-line"],
    },
  },
  {
    files: ["web/**/*.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
  },
  {
    // Injected as a classic script, not a module.
    files: ["web/bridge.js"],
    languageOptions: { sourceType: "script" },
  },
  {
    // Node, with functions that Playwright runs in the page.
    files: ["tests/web/**/*.js"],
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
  },
];
