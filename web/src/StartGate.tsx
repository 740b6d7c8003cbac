import { App } from "./App";
import { currentConnection } from "./connection";
import { PairingPage } from "./PairingForm";
import { needsPairing } from "./pairing";

// Only the development server answers "/api" on the page's own origin; the
// built client without a connection asks for one instead of failing there.
export function StartGate() {
  return needsPairing(currentConnection().source, import.meta.env.DEV) ? <PairingPage /> : <App />;
}
