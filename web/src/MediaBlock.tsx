// Images, video and audio of a message or a tool result, each file loaded
// with the page's credentials; images open in the lightbox.

import { memo, useState } from "react";
import { sizeText } from "./format";
import { Lightbox } from "./Lightbox";
import { type Part, lastPathComponent } from "./parts";
import { useMediaUrl } from "./useMediaUrl";

function Thumbnail({ sessionId, part, onOpen }: { sessionId: string; part: Part; onOpen: () => void }) {
  const url = useMediaUrl(sessionId, part.path);
  const [broken, setBroken] = useState(false);
  if (broken) return null;
  const title = part.width ? `${part.path} · ${part.width}×${part.height ?? ""}` : part.path;
  return (
    <button type="button" className="shot" title={title} onClick={onOpen}>
      {url !== null && (
        <img src={url} loading="lazy" alt={lastPathComponent(part.path) || "image"} onError={() => setBroken(true)} />
      )}
    </button>
  );
}

function Video({ sessionId, part }: { sessionId: string; part: Part }) {
  const url = useMediaUrl(sessionId, part.path);
  return <video controls preload="metadata" src={url ?? undefined} />;
}

function Voice({ sessionId, part }: { sessionId: string; part: Part }) {
  const url = useMediaUrl(sessionId, part.path);
  return (
    <figure className="voice">
      <audio controls preload="metadata" src={url ?? undefined} />
      <figcaption>{`голосовое · ${sizeText(part.bytes ?? 0)}`}</figcaption>
    </figure>
  );
}

export const MediaBlock = memo(function MediaBlock({ sessionId, parts }: { sessionId: string; parts?: Part[] }) {
  const [open, setOpen] = useState<number | null>(null);
  const list = parts ?? [];
  const visual = list.filter((p) => p.kind === "image" || p.kind === "video");
  const images = list.filter((p) => p.kind === "image");
  const audio = list.filter((p) => p.kind === "audio");
  if (visual.length === 0 && audio.length === 0) return null;
  return (
    <>
      {visual.length > 0 && (
        <div className="shots">
          {visual.map((part, i) =>
            part.kind === "image" ? (
              <Thumbnail
                key={`${i}:${part.path}`}
                sessionId={sessionId}
                part={part}
                onOpen={() => setOpen(images.indexOf(part))}
              />
            ) : (
              <Video key={`${i}:${part.path}`} sessionId={sessionId} part={part} />
            ),
          )}
        </div>
      )}
      {audio.map((part, i) => (
        <Voice key={`${i}:${part.path}`} sessionId={sessionId} part={part} />
      ))}
      {open !== null && images[open] && (
        <Lightbox sessionId={sessionId} images={images} index={open} onIndex={setOpen} onClose={() => setOpen(null)} />
      )}
    </>
  );
});
