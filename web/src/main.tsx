import { createRoot } from "react-dom/client";
import { createPageBridge } from "./bridge/bridge";
import { Page } from "./Page";
import { trackFocusModality } from "./ui/focusModality";

// Window-drag regions are the host's: it moves the window on a press over an
// element marked data-drag-region, so the page adds no handler of its own.
const bridge = createPageBridge(window);
trackFocusModality(window);
createRoot(document.getElementById("root")!).render(<Page bridge={bridge} />);
