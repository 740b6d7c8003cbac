// Session files shown by media elements. With a connection the file is
// downloaded with the page's token into an object URL that lives as long as
// the element asking for it; behind a proxy the browser loads the URL itself.

import { useEffect, useState } from "react";
import { currentConnection } from "./connection";
import { authHeaders } from "./request";
import { fileUrl } from "./toolView";

// The file at `url` as an object URL, or null when the download fails.
export async function downloadObjectUrl(url: string, signal?: AbortSignal): Promise<string | null> {
  const reply = await fetch(url, { headers: authHeaders(currentConnection().conn), signal });
  if (!reply.ok) return null;
  return URL.createObjectURL(await reply.blob());
}

export function useMediaUrl(sessionId: string, path: string): string | null {
  const { conn } = currentConnection();
  const key = `${sessionId}\0${path}`;
  const [loaded, setLoaded] = useState<{ key: string; url: string } | null>(null);

  useEffect(() => {
    if (!conn) return;
    const abort = new AbortController();
    let made: string | null = null;
    downloadObjectUrl(fileUrl(sessionId, path), abort.signal).then(
      (url) => {
        if (url === null) return;
        if (abort.signal.aborted) {
          URL.revokeObjectURL(url);
          return;
        }
        made = url;
        setLoaded({ key, url });
      },
      () => {},
    );
    return () => {
      abort.abort();
      if (made !== null) URL.revokeObjectURL(made);
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!conn) return fileUrl(sessionId, path);
  return loaded !== null && loaded.key === key ? loaded.url : null;
}
