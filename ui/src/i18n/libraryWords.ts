// The one word the dialog library writes itself: the name of the hidden
// button that closes a dismissable dialog. The build hands the library this
// table in place of its own (vite.config.ts); the page says where the word
// comes from (main.tsx), so it is looked up in the interface's tables like
// every other text, whatever the language. It imports nothing of the page,
// so the library's bundle does not reach back into the page's.
let dismiss = () => "Dismiss";

/** Where the library's words come from from now on. */
export function nameLibraryWords(words: { dismiss: () => string }): void {
  dismiss = words.dismiss;
}

export default {
  "en-US": {
    get dismiss() {
      return dismiss();
    },
  },
};
