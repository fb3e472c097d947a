import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { nameLibraryWords } from "./i18n/libraryWords";
import { initLanguage, translate } from "./i18n/translate";

nameLibraryWords({ dismiss: () => translate("Dismiss") });

// The interface language is loaded before the first drawing.
void initLanguage().then(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
