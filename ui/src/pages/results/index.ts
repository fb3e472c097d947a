// The page's separately loaded part.
export { Results, Results as default, PreviewPaneSlot } from "./Results";
