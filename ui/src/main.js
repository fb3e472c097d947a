import { jsx as _jsx } from "react/jsx-runtime";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initLanguage } from "./i18n/translate";
// The interface language is loaded before the first drawing.
void initLanguage().then(() => {
    createRoot(document.getElementById("root")).render(_jsx(StrictMode, { children: _jsx(App, {}) }));
});
