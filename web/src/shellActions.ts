// The desktop shell's connection commands as the pairing screen uses them:
// each answers null on success or the text to show, and never throws.

import { isDesktopShell, shellCommand } from "./shell";
import { errorMessage } from "./useSessions";

interface InjectedFlags {
  shell?: unknown;
  remote?: unknown;
}

// Read on every check: the shell sets them before the page's scripts run.
function injectedFlags(): InjectedFlags {
  const value = (globalThis as { __BRELK__?: unknown }).__BRELK__;
  return typeof value === "object" && value !== null ? (value as InjectedFlags) : {};
}

export function inShellWindow(): boolean {
  return injectedFlags().shell === true && isDesktopShell();
}

export function isRemoteWindow(): boolean {
  return injectedFlags().remote === true;
}

const NOT_A_WINDOW = "это не окно приложения";

async function invoke(name: string, args: object | undefined, missing: string): Promise<string | null> {
  if (!isDesktopShell()) return missing;
  try {
    await shellCommand(name, args);
    return null;
  } catch (e) {
    return errorMessage(e);
  }
}

export function shellSetRemote(baseUrl: string, token: string): Promise<string | null> {
  return invoke("set_remote", { baseUrl, token }, `${NOT_A_WINDOW}: подключение через оболочку недоступно`);
}

export function shellClearRemote(): Promise<string | null> {
  return invoke("clear_remote", undefined, NOT_A_WINDOW);
}

export function shellReopen(): Promise<string | null> {
  return invoke("reopen", undefined, NOT_A_WINDOW);
}
