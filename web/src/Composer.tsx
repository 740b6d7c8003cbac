// The message field under the feed, with the files to go with the message.
// The application sends; the composer only says what and keeps the text
// until the send succeeded.

import { type DragEvent, type KeyboardEvent, memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { FIELD_MIN_HEIGHT, type PendingAttachment, canSend, clampHeight, composerMaxHeight } from "./composerSizing";
import { sizeText } from "./format";

const PLACEHOLDER = "печатай… enter — отправить, shift+enter — перенос, файлы — кнопкой + или drag&drop";

export interface ComposerProps {
  pending: PendingAttachment[];
  attach: (files: File[]) => void;
  detach: (id: string) => void;
  /** Answers true once the message is with the core. */
  send: (text: string) => Promise<boolean>;
  /** A send under way: another one waits until it ends. */
  busy: boolean;
  hidden: boolean;
  /** The text is emptied whenever this changes (the open session). */
  resetKey: number;
}

function fitField(field: HTMLTextAreaElement): void {
  const max = composerMaxHeight(window.innerHeight);
  field.style.height = "auto";
  // The measure leaves out the border, which the box's height includes.
  const border = field.offsetHeight - field.clientHeight;
  // An empty field measures its placeholder: in a narrow window the hint
  // wraps, and a field one row high would cut it off.
  const content = field.scrollHeight + border;
  const height = clampHeight(content, max, FIELD_MIN_HEIGHT);
  field.style.height = `${height}px`;
  field.style.overflowY = content > max ? "auto" : "hidden";
}

export const Composer = memo(function Composer({ pending, attach, detach, send, busy, hidden, resetKey }: ComposerProps) {
  const [text, setText] = useState("");
  const [drag, setDrag] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const chooser = useRef<HTMLInputElement>(null);

  useEffect(() => setText(""), [resetKey]);

  useLayoutEffect(() => {
    if (field.current) fitField(field.current);
  }, [text, hidden]);

  useEffect(() => {
    const refit = () => {
      if (field.current) fitField(field.current);
    };
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", refit);
      return () => window.removeEventListener("resize", refit);
    }
    const observer = new ResizeObserver(refit);
    observer.observe(document.documentElement);
    return () => observer.disconnect();
  }, []);

  const ready = canSend(text, pending.length) && !busy;

  const submit = useCallback(() => {
    if (!ready) return;
    const typed = text;
    send(typed).then((sent) => {
      // Only what was sent goes: text typed meanwhile stays.
      if (sent) setText((now) => (now === typed ? "" : now));
    });
  }, [ready, text, send]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    submit();
  };

  const dragOver = (e: DragEvent) => {
    e.preventDefault();
    if (!drag) setDrag(true);
  };
  const dragLeave = (e: DragEvent) => {
    // Leaving for one of the composer's own children is no leave.
    if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
    setDrag(false);
  };
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setDrag(false);
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length > 0) attach(files);
  };

  if (hidden) return null;
  return (
    <div
      className="composer"
      data-drag={drag}
      onDragEnter={dragOver}
      onDragOver={dragOver}
      onDragLeave={dragLeave}
      onDrop={drop}
    >
      {pending.length > 0 && (
        <ul className="composer__files">
          {pending.map((p) => (
            <li key={p.id} className="composer__file">
              <span className="composer__name">{p.file.name}</span>
              <span className="composer__size">{sizeText(p.file.size)}</span>
              <button type="button" className="ghost composer__remove" aria-label="убрать" onClick={() => detach(p.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="composer__row">
        <button
          type="button"
          className="composer__attach"
          title="прикрепить файл"
          aria-label="прикрепить файл"
          onClick={() => chooser.current?.click()}
        >
          +
        </button>
        <input
          ref={chooser}
          type="file"
          multiple
          hidden
          className="composer__chooser"
          onChange={(e) => {
            const files = Array.from(e.currentTarget.files ?? []);
            // Emptied, so choosing the same file again is a change too.
            e.currentTarget.value = "";
            if (files.length > 0) attach(files);
          }}
        />
        <textarea
          ref={field}
          className="composer__field"
          rows={1}
          value={text}
          spellCheck={false}
          autoCorrect="off"
          autoCapitalize="off"
          lang="ru"
          placeholder={PLACEHOLDER}
          onChange={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="solid composer__send" disabled={!ready} onClick={submit}>
          send
        </button>
      </div>
    </div>
  );
});
