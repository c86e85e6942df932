import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

const view = new URLSearchParams(window.location.search).get("window");

function App() {
  if (view === "settings") return <div className="boot">Настройки</div>;
  if (view === "state") return <div className="boot">Состояние камеры</div>;
  return <div className="boot">Тивра Келм</div>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
