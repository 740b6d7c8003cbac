import { useEffect } from "react";
import { type Part, lastPathComponent } from "./parts";
import { useMediaUrl } from "./useMediaUrl";

export function Lightbox({
  sessionId,
  images,
  index,
  onIndex,
  onClose,
}: {
  sessionId: string;
  images: Part[];
  index: number;
  onIndex: (index: number) => void;
  onClose: () => void;
}) {
  const count = images.length;
  const image = images[index];
  const url = useMediaUrl(sessionId, image.path);
  const step = (by: number) => onIndex((index + by + count) % count);

  useEffect(() => {
    const body = document.body;
    const before = body.style.overflow;
    body.style.overflow = "hidden";
    return () => {
      body.style.overflow = before;
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
      else if (e.key === "ArrowRight") onIndex((index + 1) % count);
      else if (e.key === "ArrowLeft") onIndex((index - 1 + count) % count);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [index, count, onIndex, onClose]);

  const name = lastPathComponent(image.path);
  const size = image.width && image.height ? `${image.width}×${image.height}` : "";
  const position = count > 1 ? `${size === "" ? "" : " · "}${index + 1}/${count}` : "";
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

  return (
    <div className="lightbox" role="dialog" aria-modal="true" onClick={onClose}>
      <div className="lightbox__bar" onClick={stop}>
        <span className="lightbox__name">{name}</span>
        {(size !== "" || position !== "") && <span className="lightbox__dim">{size + position}</span>}
        <a
          className="lightbox__file"
          href={url ?? "#"}
          target="_blank"
          rel="noreferrer"
          download={name}
          aria-disabled={url === null ? "true" : undefined}
        >
          {url === null ? "файл…" : "файл"}
        </a>
        <button type="button" className="ghost lightbox__close" aria-label="закрыть" onClick={onClose}>
          ×
        </button>
      </div>
      {url !== null && <img className="lightbox__img" src={url} alt={name} onClick={stop} />}
      {count > 1 && (
        <>
          <button
            type="button"
            className="lightbox__nav lightbox__nav--prev"
            aria-label="предыдущая"
            onClick={(e) => {
              stop(e);
              step(-1);
            }}
          >
            ‹
          </button>
          <button
            type="button"
            className="lightbox__nav lightbox__nav--next"
            aria-label="следующая"
            onClick={(e) => {
              stop(e);
              step(1);
            }}
          >
            ›
          </button>
        </>
      )}
    </div>
  );
}
