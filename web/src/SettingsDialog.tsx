import { type CSSProperties, type ReactNode, useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { currentConnection, pageStorage } from "./connection";
import { ConnectionView } from "./ConnectionView";
import { RAIL_WIDTH, storedWidth } from "./columnWidths";
import { InstanceSettings } from "./InstanceSettings";
import { ProviderProfiles } from "./ProviderProfiles";
import type { ClientSettings } from "./settings";
import { ThemeBar } from "./ThemeBar";
import type { ThemeChoice } from "./theme";
import { hasParam, replaceParams } from "./urlState";
import "./styles/settings.css";

// The dialog lives outside the application's element, so it does not inherit
// the rail's width from there; the stored width is the rail's current one
// whenever no drag is under way, which the dimming layer rules out.
function railWidthStyle(): CSSProperties {
  let text: string | null;
  try {
    text = pageStorage()?.getItem(RAIL_WIDTH.key) ?? null;
  } catch {
    text = null;
  }
  return { "--rail-w": `${storedWidth(text, RAIL_WIDTH)}px` } as CSSProperties;
}

function Group({ legend, hint, children }: { legend: string; hint?: string; children: ReactNode }) {
  return (
    <section className="settings__group" aria-label={legend}>
      <h3 className="settings__legend">{legend}</h3>
      {hint !== undefined && <p className="settings__hint">{hint}</p>}
      {children}
    </section>
  );
}

export interface SettingsPanelProps {
  theme: ThemeChoice;
  setTheme: (theme: ThemeChoice) => void;
  settings: ClientSettings;
  setSettings: (settings: ClientSettings) => void;
  onError: (text: string) => void;
  /** Called when the dialog opens. */
  onOpen: () => void;
}

// The rail's settings button and its dialog. Closing discards the groups, so
// each opening loads the core's values afresh.
export function SettingsPanel({
  theme,
  setTheme,
  settings,
  setSettings,
  onError,
  onOpen,
}: SettingsPanelProps) {
  const [open, setOpen] = useState(() => hasParam("settings"));
  // An address that opened the dialog opens it once: closed, the page's
  // address is as it was before, and a reload shows the page.
  const close = () => {
    setOpen(false);
    replaceParams({ settings: null });
  };
  const toggle = () => {
    if (open) {
      close();
      return;
    }
    onOpen();
    setOpen(true);
  };
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      setOpen(false);
      replaceParams({ settings: null });
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  return (
    <>
      <button
        type="button"
        className="settings__head"
        aria-expanded={open}
        onClick={toggle}
      >
        <span>настройки</span>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span>
      </button>
      {open &&
        createPortal(
          <>
            <button type="button" className="settings__scrim" aria-label="закрыть настройки" onClick={close} />
            <div className="settings__dialog" role="dialog" aria-label="настройки" style={railWidthStyle()}>
              <div className="settings__title">
                <span>настройки</span>
                <button type="button" className="ghost" aria-label="закрыть" onClick={close}>
                  ×
                </button>
              </div>
              <Group legend="вид">
                <div className="settings__row">
                  <span>тема</span>
                  <ThemeBar theme={theme} setTheme={setTheme} />
                </div>
                <label className="settings__check">
                  <input
                    type="checkbox"
                    checked={settings.showRecall}
                    onChange={(e) => setSettings({ ...settings, showRecall: e.currentTarget.checked })}
                  />
                  <span>показывать справку памяти</span>
                  <small>серая строка над ходом: что агент вспомнил перед ответом</small>
                </label>
              </Group>
              <Group legend="провайдеры" hint="куда и с каким ключом ходить; переключение — со следующего хода">
                <ProviderProfiles onError={onError} />
              </Group>
              <Group legend="соединение" hint="куда клиент ходит и чем подписывается">
                <ConnectionView conn={currentConnection()} onChanged={() => location.reload()} onError={onError} />
              </Group>
              <Group legend="инстанс" hint="конфиг ядра, действует со следующего хода">
                <InstanceSettings onError={onError} />
              </Group>
            </div>
          </>,
          document.body,
        )}
    </>
  );
}
