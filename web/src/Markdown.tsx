import { memo, useEffect, useMemo, useRef } from "react";
import { currentConnection } from "./connection";
import { type ImageRules, renderMarkdown } from "./messageHtml";
import { apiUrl } from "./request";
import { downloadObjectUrl } from "./useMediaUrl";

let rules: ImageRules | null = null;

function imageRules(): ImageRules {
  if (rules === null) {
    const page = globalThis.location?.href ?? "http://localhost/";
    rules = {
      pageOrigin: new URL(page).origin,
      fileRoutePrefix: new URL(apiUrl("/v1/sessions/", currentConnection().conn), page).href,
    };
  }
  return rules;
}

// Images from the core's file route need the page's token: they are fetched
// here into object URLs, released with the text that shows them.
function useFileImages(root: React.RefObject<HTMLDivElement | null>, html: string) {
  useEffect(() => {
    const images = root.current?.querySelectorAll<HTMLImageElement>("img[data-file]");
    if (!images || images.length === 0) return;
    if (!currentConnection().conn) {
      images.forEach((img) => (img.src = img.dataset.file ?? ""));
      return;
    }
    const abort = new AbortController();
    const made: string[] = [];
    images.forEach((img) => {
      downloadObjectUrl(img.dataset.file ?? "", abort.signal).then(
        (url) => {
          if (url === null) return;
          if (abort.signal.aborted) return URL.revokeObjectURL(url);
          made.push(url);
          img.src = url;
        },
        () => {},
      );
    });
    return () => {
      abort.abort();
      made.forEach((url) => URL.revokeObjectURL(url));
    };
  }, [root, html]);
}

export const Markdown = memo(function Markdown({ text, images = true }: { text: string; images?: boolean }) {
  const html = useMemo(() => renderMarkdown(text, images, imageRules()), [text, images]);
  const root = useRef<HTMLDivElement>(null);
  useFileImages(root, html);
  return <div className="markdown" ref={root} dangerouslySetInnerHTML={{ __html: html }} />;
});
