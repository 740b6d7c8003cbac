import { useState } from "react";
import { type ResolvedConnection, clearStoredConnection, connectionLabel } from "./connection";
import { PairingForm } from "./PairingForm";
import { inShellWindow, isRemoteWindow, shellClearRemote, shellReopen } from "./shellActions";

interface Where {
  lead: string;
  bold: string;
  small: string;
}

function describe(resolved: ResolvedConnection, remote: boolean): Where {
  switch (resolved.source) {
    case "stored":
      return {
        lead: "подключено к ",
        bold: connectionLabel(resolved.conn),
        small: "токен устройства из пейринга, живёт в этом браузере",
      };
    case "injected":
      return {
        lead: "подключено к ",
        bold: connectionLabel(resolved.conn),
        small: remote ? "чужое ядро: окно подключено пейрингом" : "своё ядро: поднято вместе с окном",
      };
    case "proxy":
      return { lead: "локальный ", bold: "/api", small: "адрес и токен подставляет dev-сервер (vite)" };
  }
}

// Where the client is connected, and the one change of connection that is
// possible from here.
export function ConnectionView({
  conn,
  onChanged,
  onError,
}: {
  conn: ResolvedConnection;
  onChanged: () => void;
  onError: (text: string) => void;
}) {
  const remote = isRemoteWindow();
  const where = describe(conn, remote);
  let action = null;
  if (conn.source === "stored") {
    action = (
      <button
        type="button"
        className="conn__off"
        onClick={() => {
          clearStoredConnection();
          onChanged();
        }}
      >
        отключиться
      </button>
    );
  } else if (conn.source === "injected") {
    action = inShellWindow() ? <CoreSwitch onError={onError} /> : <span className="conn__note">меняется в оболочке</span>;
  }
  return (
    <div className="conn">
      <div className="conn__where">
        <div>
          {where.lead}
          <strong>{where.bold}</strong>
        </div>
        <small>{where.small}</small>
      </div>
      {action}
    </div>
  );
}

// In the desktop window: pair with another core, or go back to the shell's own.
export function CoreSwitch({ onError }: { onError: (text: string) => void }) {
  const remote = isRemoteWindow();
  const [form, setForm] = useState(remote);

  if (form) {
    return (
      <div className="conn__pair">
        <PairingForm />
        {remote && (
          <button type="button" className="ghost" onClick={() => setForm(false)}>
            отмена
          </button>
        )}
      </div>
    );
  }

  async function backToOwnCore() {
    const refused = await shellClearRemote();
    if (refused !== null) {
      onError(refused);
      return;
    }
    const failed = await shellReopen();
    if (failed !== null) onError(failed);
  }

  return (
    <div className="conn__actions">
      {remote ? (
        <button type="button" title="своё ядро поднимется при следующем запуске окна" onClick={backToOwnCore}>
          вернуться к своему ядру
        </button>
      ) : (
        <button type="button" onClick={() => setForm(true)}>
          подключить чужое ядро…
        </button>
      )}
    </div>
  );
}
