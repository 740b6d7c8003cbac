import { useEffect, useState } from "react";
import { type Session, api } from "./api";
import { connectionLabel, connectionMode, currentConnection } from "./connection";
import { HelloScreen } from "./HelloScreen";
import { ThemeBar } from "./ThemeBar";
import { type ThemeChoice, applyTheme, initialTheme } from "./theme";

// The page's frame: rail, main column and dock on the application grid, with
// the greeting in the feed. Each pane is filled in by its own view.
export function App() {
  const [theme, setTheme] = useState<ThemeChoice>(initialTheme);
  const [model, setModel] = useState("");
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [railOpen, setRailOpen] = useState(false);
  const [dockOpen, setDockOpen] = useState(false);
  const resolved = currentConnection();

  useEffect(() => applyTheme(theme), [theme]);

  useEffect(() => {
    const fail = (e: unknown) => setError(e instanceof Error ? e.message : String(e));
    api.model().then((reply) => setModel(reply.model), fail);
    api.sessions().then(setSessions, fail);
  }, []);

  const topLevel = sessions?.filter((s) => !s.parent).length ?? 0;
  const agents = sessions?.filter((s) => s.parent).length ?? 0;

  return (
    <div className="app">
      <nav className="rail" data-open={railOpen} aria-label="sessions">
        <div className="rail__brand">
          <span className="rail__mark">brelk</span>
          <span className="rail__ver">{connectionMode(resolved.source)}</span>
          <button type="button" className="ghost rail__close" aria-label="закрыть" onClick={() => setRailOpen(false)}>
            ×
          </button>
        </div>
        <div className="rail__section">sessions {topLevel}</div>
        <div className="rail__foot">
          <ThemeBar theme={theme} setTheme={setTheme} />
        </div>
      </nav>
      <div className="grip grip--rail" title="тяни · двойной клик — сброс" />
      <main className="main">
        <header className="topbar" data-idle="true">
          <button type="button" className="ghost burger" aria-label="sessions" onClick={() => setRailOpen(true)}>
            ≡
          </button>
          <div className="topbar__title" />
          <div className="topbar__meta">
            <button type="button" className="ghost dock-toggle" aria-label="док" onClick={() => setDockOpen(true)}>
              док
            </button>
            <span className="chip">
              <span className="chip__dot" />
              idle
            </span>
          </div>
        </header>
        <div className="feed">
          {sessions === null && error === null ? (
            <div className="msg msg--system">загрузка…</div>
          ) : (
            <HelloScreen model={model} sessions={topLevel} agents={agents} />
          )}
          {error !== null && (
            <div className="error-line" role="alert">
              <strong>error</strong>
              <span className="error-line__text">{error}</span>
              <button type="button" className="ghost" aria-label="закрыть" onClick={() => setError(null)}>
                ×
              </button>
            </div>
          )}
        </div>
        <div className="statusbar">
          <span className="sb--key" title={model}>
            <span className="sb--model-full">{model || "—"}</span>
            <span className="sb--model-short">{model.split("/").pop() || "—"}</span>
          </span>
          <span className="sb--grow">нет сессии</span>
          <span className="sb--opt">{connectionLabel(resolved.conn)}</span>
        </div>
      </main>
      <div className="grip grip--dock" title="тяни · двойной клик — сброс" />
      <aside className="dock" aria-label="dock" />
      {dockOpen && (
        <aside className="dock dock--sheet" aria-label="dock" data-open="true">
          <button type="button" className="ghost" aria-label="закрыть" onClick={() => setDockOpen(false)}>
            ×
          </button>
        </aside>
      )}
    </div>
  );
}
