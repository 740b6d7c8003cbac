import { useEffect, useState } from "react";
import { meansUnsupported } from "./configPatches";
import { errorMessage } from "./useSessions";

// A settings group's data, loaded once when the group is drawn (the dialog
// creates its groups anew at each opening). A core that lacks the route marks
// the group unsupported; any other failure is reported and the group keeps
// waiting until the next opening.
export function useSettingsGroup<T>(load: () => Promise<T>, onError: (text: string) => void) {
  const [data, setData] = useState<T | null>(null);
  const [unsupported, setUnsupported] = useState(false);
  useEffect(() => {
    let live = true;
    load().then(
      (loaded) => {
        if (live) setData(loaded);
      },
      (e: unknown) => {
        if (!live) return;
        const text = errorMessage(e);
        if (meansUnsupported(text)) setUnsupported(true);
        else onError(text);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- loaded once per drawing, whatever the caller passes later
  }, []);
  return { data, setData, unsupported };
}
