// Values and messages are drawn as text, never as markup.
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "test-results/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [tseslint.configs.base],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: "Draw text, never markup." },
        { selector: "MemberExpression[property.name=/^(innerHTML|outerHTML)$/]", message: "Draw text, never markup." },
        { selector: "CallExpression[callee.property.name='insertAdjacentHTML']", message: "Draw text, never markup." },
      ],
    },
  },
);
