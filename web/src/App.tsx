// The page: session rail, main column (top bar, dashboard, feed, composer,
// status bar) and dock, with the two resizable borders between them. The
// open session lives in the address (useNavigation); its state in
// useLiveSession; everything else is the page's state.

import { type CSSProperties, useCallback, useEffect, useMemo, useState } from "react";
import type { Session } from "./api";
import { buildBlocks, mergeTools } from "./blocks";
import { Composer } from "./Composer";
import { connectionMode, currentConnection } from "./connection";
import { ContextDock, type ContextDockProps } from "./ContextDock";
import { Dashboard } from "./Dashboard";
import { DOCK_WIDTH, RAIL_WIDTH } from "./columnWidths";
import { Feed } from "./Feed";
import { Grip, useResizableWidth } from "./Grip";
import { isSubAgent, recordCount, windowTitle } from "./layout";
import { SessionRail } from "./Rail";
import { topLevel } from "./sessionLabels";
import { type ClientSettings, initialSettings, saveSettings } from "./settings";
import { SettingsPanel } from "./SettingsDialog";
import { StatusBar } from "./StatusBar";
import { type ThemeChoice, applyTheme, initialTheme } from "./theme";
import { TopBar } from "./TopBar";
import { type DockTab, dockFromUrl, tabFromUrl } from "./urlState";
import { useContextReport } from "./useContextReport";
import { useFeedScroll } from "./useFeedScroll";
import { useLiveSession } from "./useLiveSession";
import { useNavigation } from "./useNavigation";
import { usePageStart } from "./usePageStart";
import { useSearch } from "./useSearch";
import { useSendMessage } from "./useSendMessage";
import { useSessionActions } from "./useSessionActions";
import { useSessions } from "./useSessions";

export function App() {
  const [theme, setTheme] = useState<ThemeChoice>(initialTheme);
  const [settings, setSettingsState] = useState<ClientSettings>(initialSettings);
  const [error, setError] = useState<string | null>(null);
  const [dockOpen, setDockOpen] = useState(dockFromUrl);
  const [tab, setTab] = useState<DockTab>(tabFromUrl);
  const mode = connectionMode(currentConnection().source);

  useEffect(() => applyTheme(theme), [theme]);

  const setSettings = useCallback((next: ClientSettings) => {
    setSettingsState(next);
    saveSettings(next);
  }, []);

  const nav = useNavigation();
  const { active, choose } = nav;

  const { sessions, setSessions, reload, forget, reachable, stalled } = useSessions(setError);
  const { loading, model } = usePageStart(reload);
  // The open session's record; one not listed yet still counts as open.
  const current = useMemo<Session | null>(
    () => (active === null ? null : (sessions.find((s) => s.id === active) ?? { id: active })),
    [sessions, active],
  );
  const live = useLiveSession(active, settings.showRecall, setError, current);
  const { msgs, live: items, running, runId, steps } = live;
  const context = useContextReport(active, msgs.length, running, steps, nav.choice);
  const tools = useMemo(() => mergeTools(msgs, items, active !== null), [msgs, items, active]);
  const blocks = useMemo(() => buildBlocks(msgs, tools, items), [msgs, tools, items]);
  const search = useSearch(nav.query, setError);
  const rail = useResizableWidth(RAIL_WIDTH);
  const dock = useResizableWidth(DOCK_WIDTH);
  const { feedRef, buttonRef, toBottom } = useFeedScroll([msgs, items, live.waiting, active], active);
  const dismiss = useCallback(() => setError(null), []);

  const parentTitle = useMemo(() => {
    if (!isSubAgent(current)) return null;
    const title = sessions.find((s) => s.id === current.parent)?.title;
    return typeof title === "string" ? title : null;
  }, [sessions, current]);

  useEffect(() => {
    document.title = windowTitle(current, mode);
  }, [current, mode]);

  const actions = useSessionActions({ active, runId, choose, forget, setError });
  const { pending, setPending } = actions;

  const { send, sending, composerKey } = useSendMessage({
    active,
    pending,
    setPending,
    choose,
    setSessions,
    reloadSessions: reload,
    reloadHistory: live.reload,
    running,
    markWaiting: live.markWaiting,
    dropWaiting: live.dropWaiting,
    setError,
  });

  // The settings dialog is opened from the drawer and shown beside it.
  const { closeRail } = nav;
  const railFoot = useMemo(
    () => (
      <SettingsPanel
        theme={theme}
        setTheme={setTheme}
        settings={settings}
        setSettings={setSettings}
        onError={setError}
        onOpen={closeRail}
      />
    ),
    [theme, settings, setSettings, closeRail],
  );
  const openDock = useCallback(() => setDockOpen(true), []);
  const closeDock = useCallback(() => setDockOpen(false), []);

  const shownRunning = running || (isSubAgent(current) && current.state === "running");
  const topLevelCount = useMemo(() => topLevel(sessions).length, [sessions]);
  const dockProps: ContextDockProps = {
    session: active,
    sessions,
    breakdown: context.breakdown,
    limit: context.limit,
    tab,
    setTab,
    tools,
    onPick: nav.pushSession,
  };

  const widths = { "--rail-w": `${rail.size}px`, "--dock-w": `${dock.size}px` } as CSSProperties;

  return (
    <div className="app" style={widths}>
      <SessionRail
        mode={mode}
        sessions={sessions}
        active={active}
        query={nav.query}
        setQuery={nav.setQuery}
        hits={search.hits}
        searching={search.searching}
        removing={actions.removing}
        setRemoving={actions.setRemoving}
        onPick={choose}
        onPickHit={nav.pickHit}
        onNew={actions.newSession}
        onDashboard={nav.dashboardFromRail}
        onRemove={actions.remove}
        onClose={closeRail}
        open={nav.railOpen}
        foot={railFoot}
      />
      <Grip side="rail" gripProps={rail.gripProps} />
      <main className="main">
        <TopBar
          session={current}
          parentTitle={parentTitle}
          running={shownRunning}
          reachable={reachable}
          canStop={active !== null && runId !== null}
          onStop={actions.stop}
          openRail={nav.openRail}
          openDock={openDock}
          onBack={nav.back}
        />
        {nav.dash && (
          <Dashboard onClose={nav.closeDash} onOpenSession={nav.openFromDash} onError={setError} />
        )}
        <Feed
          feedRef={feedRef}
          buttonRef={buttonRef}
          toBottom={toBottom}
          hidden={nav.dash}
          loading={loading}
          stalled={stalled}
          queued={live.queued}
          active={active}
          model={model}
          topLevel={topLevelCount}
          agents={sessions.length - topLevelCount}
          loaded={live.loaded}
          blocks={blocks}
          live={items}
          waiting={live.waiting}
          approval={live.approval}
          decide={live.decide}
          error={error}
          dismiss={dismiss}
          jump={nav.jump}
        />
        <Composer
          pending={pending}
          attach={actions.attach}
          detach={actions.detach}
          send={send}
          busy={sending}
          hidden={nav.dash}
          resetKey={composerKey}
        />
        <StatusBar model={model} session={current} records={recordCount(msgs)} tools={tools.length} running={running} />
      </main>
      <Grip side="dock" gripProps={dock.gripProps} />
      <aside className="dock" aria-label="dock">
        <ContextDock {...dockProps} />
      </aside>
      {dockOpen && (
        <aside className="dock dock--sheet" aria-label="dock" data-open="true">
          <ContextDock {...dockProps} onClose={closeDock} />
        </aside>
      )}
    </div>
  );
}
