// What sits at the foot of the session rail: the settings (theme, client
// preferences, connection, instance). The application hands over all it has.

import type { ClientSettings } from "./settings";
import type { ThemeChoice } from "./theme";
import { SettingsPanel } from "./SettingsDialog";

export interface RailFootProps {
  theme: ThemeChoice;
  setTheme: (choice: ThemeChoice) => void;
  settings: ClientSettings;
  setSettings: (settings: ClientSettings) => void;
  onError: (text: string) => void;
}

export function RailFootSlot(props: RailFootProps) {
  return <SettingsPanel {...props} />;
}
