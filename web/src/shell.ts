// The page's one way to ask the desktop shell for something: the shell's
// command bridge, a script-message handler named "brelk" that answers each
// message {command, args} with the command's JSON result or rejects it with
// the shell's Russian error text. Outside the desktop window there is none.

interface ShellBridge {
  postMessage(message: unknown): Promise<unknown>;
}

export const NO_SHELL_TEXT = "команды окна доступны только в приложении";

function shellBridge(): ShellBridge | null {
  try {
    const handlers = (globalThis as { webkit?: { messageHandlers?: Record<string, unknown> } }).webkit
      ?.messageHandlers;
    const handler = handlers?.brelk as Partial<ShellBridge> | undefined;
    return typeof handler?.postMessage === "function" ? (handler as ShellBridge) : null;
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
  const bridge = shellBridge();
  if (!bridge) throw new Error(NO_SHELL_TEXT);
  try {
    return await bridge.postMessage({ command: name, args });
  } catch (reason) {
    throw new Error(rejectionText(reason));
  }
}
