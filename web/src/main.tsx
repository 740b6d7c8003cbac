import "@fontsource/jetbrains-mono/400.css";
import "@fontsource/jetbrains-mono/700.css";
import "katex/dist/katex.min.css";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/layout.css";
import "./styles/states.css";
import "./styles/app.css";
import "./styles/transcript.css";
import "./styles/frame.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { StartGate } from "./StartGate";
import { applyTheme, initialTheme } from "./theme";

// Before the first render, so the first paint already has the right colours.
applyTheme(initialTheme());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StartGate />
  </StrictMode>,
);
