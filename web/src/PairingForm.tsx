import { type FormEvent, useRef, useState } from "react";
import { storeConnection } from "./connection";
import { DEFAULT_DEVICE_NAME, checkPairingInput, claimPairing, readPairHost, rememberPairHost } from "./pairing";
import { inShellWindow, shellReopen, shellSetRemote } from "./shellActions";
import "./styles/pairing.css";

const ADDRESS_EXAMPLE = "http://192.168.1.20:7420";

const CONNECTION_NOT_STORED = "браузер не сохранил соединение: хранилище страницы недоступно";

// Address and code of an invitation opened on the core; the claimed token
// goes to the desktop shell in its window, else into this browser's storage.
export function PairingForm({ onPaired }: { onPaired?: () => void }) {
  const [baseUrl, setBaseUrl] = useState(() => readPairHost());
  const [code, setCode] = useState("");
  const [name, setName] = useState(DEFAULT_DEVICE_NAME);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // State updates land after the event; a second press in between must not
  // send a second claim.
  const claiming = useRef(false);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (claiming.current) return;
    const input = { baseUrl, code, name };
    const invalid = checkPairingInput(input);
    if (invalid !== null) {
      setError(invalid);
      return;
    }
    claiming.current = true;
    setBusy(true);
    setError(null);
    const result = await claimPairing(input);
    claiming.current = false;
    setBusy(false);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    rememberPairHost(result.conn.baseUrl);
    if (inShellWindow()) {
      const refused = await shellSetRemote(result.conn.baseUrl, result.conn.token);
      if (refused !== null) {
        setError(refused);
        return;
      }
      // On success the shell replaces this window.
      const failed = await shellReopen();
      if (failed !== null) setError(failed);
      return;
    }
    // A reload without the stored token would only bring this form back.
    if (!storeConnection(result.conn)) {
      setError(CONNECTION_NOT_STORED);
      return;
    }
    if (onPaired) onPaired();
    else location.reload();
  }

  return (
    <form className="pair" onSubmit={submit} aria-busy={busy} noValidate>
      <div className="pair__mark">brelk</div>
      <p className="pair__lead">
        Ядро на другой машине? Открой на нём приглашение — <code>brelk pair</code> — и введи адрес с кодом. Для
        локального ядра под прокси этот экран не нужен.
      </p>
      <label className="pair__row">
        <span>адрес ядра</span>
        <input
          name="address"
          type="text"
          autoComplete="url"
          spellCheck={false}
          placeholder={ADDRESS_EXAMPLE}
          value={baseUrl}
          disabled={busy}
          onChange={(e) => setBaseUrl(e.target.value)}
        />
      </label>
      <label className="pair__row">
        <span>код пейринга</span>
        <input
          name="code"
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123-456"
          value={code}
          disabled={busy}
          onChange={(e) => setCode(e.target.value)}
        />
      </label>
      <label className="pair__row">
        <span>имя устройства</span>
        <input
          name="device"
          type="text"
          placeholder="ноутбук"
          value={name}
          disabled={busy}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      {error !== null && (
        <div className="pair__error" role="alert">
          {error}
        </div>
      )}
      <button type="submit" className="solid pair__submit" disabled={busy}>
        {busy ? "подключаюсь…" : "подключиться"}
      </button>
    </form>
  );
}

// The whole page when the client has no core to talk to yet.
export function PairingPage() {
  return (
    <div className="pair-page">
      <PairingForm />
    </div>
  );
}
