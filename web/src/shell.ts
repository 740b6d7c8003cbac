// The page's one way to ask the desktop shell for something: the shell's
// command bridge, a script-message handler named "brelk" that answers each
// message {command, args, key} with the command's JSON result or rejects it
// with the shell's Russian error text. The shell gives the key only to the
// top frame of its own page and refuses messages without it. Outside the
// desktop window there is neither.

interface ShellBridge {
  postMessage(message: unknown): Promise<unknown>;
}

export const NO_SHELL_TEXT = "команды окна доступны только в приложении";

interface ShellGlobals {
  webkit?: { messageHandlers?: Record<string, unknown> };
  __BRELK_SHELL_KEY__?: unknown;
}

function shellBridge(): { bridge: ShellBridge; key: string } | null {
  try {
    const globals = globalThis as ShellGlobals;
    const handler = globals.webkit?.messageHandlers?.brelk as Partial<ShellBridge> | undefined;
    const key = globals.__BRELK_SHELL_KEY__;
    if (typeof handler?.postMessage !== "function" || typeof key !== "string" || key === "") return null;
    return { bridge: handler as ShellBridge, key };
  } catch {
    return null;
  }
}

export function isDesktopShell(): boolean {
  return shellBridge() !== null;
}

// WebKit rejects with an error object carrying the text; anything else that
// arrives is still turned into an Error with a readable message.
function rejectionText(reason: unknown): string {
  if (typeof reason === "string" && reason !== "") return reason;
  if (typeof reason === "object" && reason !== null) {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return "окно приложения не выполнило команду";
}

export async function shellCommand(name: string, args: object = {}): Promise<unknown> {
  const shell = shellBridge();
  if (!shell) throw new Error(NO_SHELL_TEXT);
  try {
    return await shell.bridge.postMessage({ command: name, args, key: shell.key });
  } catch (reason) {
    throw new Error(rejectionText(reason), { cause: reason });
  }
}
