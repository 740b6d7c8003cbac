import type { ThemeChoice } from "./theme";

const BUTTONS: ReadonlyArray<{ choice: ThemeChoice; label: string; title: string }> = [
  { choice: "auto", label: "sys", title: "theme: по системе" },
  { choice: "light", label: "lgt", title: "theme: light" },
  { choice: "dark", label: "drk", title: "theme: dark" },
];

export function ThemeBar({ theme, setTheme }: { theme: ThemeChoice; setTheme: (choice: ThemeChoice) => void }) {
  return (
    <div className="themebar" role="group" aria-label="theme">
      {BUTTONS.map(({ choice, label, title }) => (
        <button key={choice} type="button" title={title} aria-pressed={theme === choice} onClick={() => setTheme(choice)}>
          {label}
        </button>
      ))}
    </div>
  );
}
