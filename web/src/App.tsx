import { useCallback, useEffect, useMemo, useState } from "react";
import { api } from "./api";
import { buildBlocks, mergeTools } from "./blocks";
import { connectionLabel, connectionMode, currentConnection } from "./connection";
import { HelloScreen } from "./HelloScreen";
import { initialSettings } from "./settings";
import { ThemeBar } from "./ThemeBar";
import { EmptySession, Transcript } from "./Transcript";
import { useLiveSession } from "./useLiveSession";
import { useSessions } from "./useSessions";
import { type ThemeChoice, applyTheme, initialTheme } from "./theme";

// The page's frame: rail, main column and dock on the application grid, with
// the greeting in the feed. Each pane is filled in by its own view.
export function App() {
  const [theme, setTheme] = useState<ThemeChoice>(initialTheme);
  const [model, setModel] = useState("");
  const [listed, setListed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [settings] = useState(initialSettings);
  const [active] = useState(() => new URLSearchParams(location.search).get("session") || null);
  const [railOpen, setRailOpen] = useState(false);
  const [dockOpen, setDockOpen] = useState(false);
  const resolved = currentConnection();

  useEffect(() => applyTheme(theme), [theme]);

  const { sessions, reload } = useSessions(setError);
  const session = useLiveSession(active, settings.showRecall, setError);
  const { msgs, live } = session;
  const tools = useMemo(() => mergeTools(msgs, live, active !== null), [msgs, live, active]);
  const blocks = useMemo(() => buildBlocks(msgs, tools), [msgs, tools]);
  const dismiss = useCallback(() => setError(null), []);

  useEffect(() => {
    const fail = (e: unknown) => setError(e instanceof Error ? e.message : String(e));
    api.model().then((reply) => setModel(reply.model), fail);
    reload().then(() => setListed(true));
  }, [reload]);

  const topLevel = sessions.filter((s) => !s.parent).length;
  const agents = sessions.filter((s) => s.parent).length;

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
        <header className="topbar" data-idle={!session.running}>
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
              {session.running ? "running" : "idle"}
            </span>
          </div>
        </header>
        <div className="feed">
          {active !== null ? (
            <>
              {session.loaded && blocks.length === 0 && live.length === 0 && <EmptySession />}
              <Transcript
                sessionId={active}
                blocks={blocks}
                live={live}
                approval={session.approval}
                decide={session.decide}
                error={error}
                dismiss={dismiss}
              />
            </>
          ) : !listed && error === null ? (
            <div className="msg msg--system">загрузка…</div>
          ) : (
            <HelloScreen model={model} sessions={topLevel} agents={agents} />
          )}
          {active === null && error !== null && (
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
          <span className="sb--grow">{active ?? "нет сессии"}</span>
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
