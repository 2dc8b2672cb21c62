import { createRoot } from "react-dom/client";
import { createPageBridge } from "./bridge";
import { Page } from "./Page";

const bridge = createPageBridge(window);
bridge.installDragRegions(document);
createRoot(document.getElementById("root")!).render(<Page bridge={bridge} />);
