// Boot: the load time and error hooks come first, then the view chosen by ?window=.
import { LOAD_TIME, installErrorHooks } from "./frontlog";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { chooseView } from "./view";
import { SettingsView } from "./views/SettingsView";
import { StateView } from "./views/StateView";
import { WidgetView } from "./views/WidgetView";
import "./styles.css";

void LOAD_TIME;
installErrorHooks();

const VIEW = chooseView(window.location.search);

function App() {
  if (VIEW === "settings") return <SettingsView />;
  if (VIEW === "state") return <StateView />;
  return <WidgetView />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
