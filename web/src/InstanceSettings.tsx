import { type KeyboardEvent, type ReactNode, useState } from "react";
import { type ConfigReply, api } from "./api";
import {
  type ConfigPatch,
  type ConfigValues,
  type MemoryToggle,
  type NumberKey,
  NUMBER_MINIMUM,
  configFileName,
  maxTurnsNote,
  maxTurnsPatch,
  memoryPatch,
  modelPatch,
  numberPatch,
  providerText,
  subagentModelPatch,
} from "./configPatches";
import { errorMessage } from "./useSessions";
import { useSettingsGroup } from "./useSettingsGroup";

export const CONFIG_UNSUPPORTED =
  "ядро не отдаёт /v1/config — оно старше этого клиента. Настройки появятся после его обновления.";

// Enter leaves a field, and leaving it is what saves.
function blurOnEnter(event: KeyboardEvent<HTMLInputElement>) {
  if (event.key === "Enter") event.currentTarget.blur();
}

const NUMBER_ROWS: ReadonlyArray<{ key: NumberKey; label: ReactNode; title?: string }> = [
  { key: "review_min_turns", label: "порог ревью, ходов" },
  { key: "review_idle_seconds", label: "простой до ревью, с", title: "0 — авторевью выключено" },
  {
    key: "timeout_seconds",
    label: (
      <>
        таймаут <code>run</code>, с
      </>
    ),
  },
];

// The core's own configuration values. Text and number fields start from the
// first reply and then keep what was typed: a refused value stays in view.
export function InstanceSettings({ onError }: { onError: (text: string) => void }) {
  const { data: reply, setData: setReply, unsupported } = useSettingsGroup(api.config, onError);
  const [busy, setBusy] = useState(false);

  if (unsupported) return <p className="settings__hint">{CONFIG_UNSUPPORTED}</p>;
  if (!reply) return <p className="settings__hint">загрузка…</p>;
  return <InstanceRows reply={reply} busy={busy} save={save} />;

  async function save(patch: ConfigPatch | null) {
    if (patch === null) return;
    setBusy(true);
    try {
      setReply(await api.putConfig(patch));
    } catch (e) {
      onError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  }
}

function CheckRow({
  name,
  label,
  note,
  checked,
  disabled,
  onChange,
}: {
  name: string;
  label: string;
  note: ReactNode;
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="inst__row inst__row--check">
      <input
        name={name}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span className="inst__label">{label}</span>
      <small className="inst__note">{note}</small>
    </label>
  );
}

function InstanceRows({
  reply,
  busy,
  save,
}: {
  reply: ConfigReply;
  busy: boolean;
  save: (patch: ConfigPatch | null) => void;
}) {
  const values = reply.values as ConfigValues;
  const provider = providerText(values);
  const profile = values.active_provider;
  const memoryOff = !values.memory_enabled;
  const toggle = (which: MemoryToggle) => save(memoryPatch(which, values));

  return (
    <div className="inst__body" aria-busy={busy}>
      <div className="inst__row">
        <span className="inst__label">провайдер</span>
        <span className="inst__value" title={provider.title}>
          {provider.text}
        </span>
      </div>
      <label className="inst__row">
        <span className="inst__label">модель</span>
        <input
          name="model"
          type="text"
          spellCheck={false}
          defaultValue={values.model}
          disabled={profile !== ""}
          title={profile !== "" ? `модель берётся из профиля «${profile}»` : values.model}
          onKeyDown={blurOnEnter}
          onBlur={(e) => save(modelPatch(e.currentTarget.value, values.model))}
        />
      </label>
      <label className="inst__row">
        <span className="inst__label">модель подагентов</span>
        <input
          name="subagent_model"
          type="text"
          spellCheck={false}
          placeholder="как основная"
          defaultValue={values.subagent_model}
          title={values.subagent_model}
          onKeyDown={blurOnEnter}
          onBlur={(e) => save(subagentModelPatch(e.currentTarget.value, values.subagent_model))}
        />
      </label>
      <CheckRow
        name="unlimited_turns"
        label="без лимита ходов"
        note={maxTurnsNote(values.max_turns)}
        checked={values.max_turns === 0}
        disabled={busy}
        onChange={(checked) => save(maxTurnsPatch(checked))}
      />
      {NUMBER_ROWS.map(({ key, label, title }) => (
        <label key={key} className="inst__row">
          <span className="inst__label">{label}</span>
          <input
            name={key}
            type="number"
            min={NUMBER_MINIMUM[key]}
            title={title}
            defaultValue={String(values[key])}
            disabled={busy}
            onKeyDown={blurOnEnter}
            onBlur={(e) => save(numberPatch(key, e.currentTarget.value, values[key]))}
          />
        </label>
      ))}
      <div className="inst__row">
        <span className="inst__label">память</span>
        <span className="inst__group" role="group" aria-label="память">
          <button type="button" aria-pressed={values.memory_enabled} disabled={busy} onClick={() => toggle("enabled")}>
            {values.memory_enabled ? "вкл" : "выкл"}
          </button>
          <button
            type="button"
            title="справка на каждый ход"
            aria-pressed={values.memory_recall === "always"}
            disabled={busy || memoryOff}
            onClick={() => toggle("recall")}
          >
            справка
          </button>
          <button
            type="button"
            title="писать ход в банк"
            aria-pressed={values.memory_retain}
            disabled={busy || memoryOff}
            onClick={() => toggle("retain")}
          >
            запись
          </button>
        </span>
      </div>
      <CheckRow
        name="reduce_output"
        label="сокращать вывод команд"
        note="ANSI, длинные строки, повторы — до отправки модели"
        checked={values.reduce_output}
        disabled={busy}
        onChange={(checked) => save({ reduce_output: checked })}
      />
      <CheckRow
        name="attachments"
        label="вложения"
        note="картинки и файлы уезжают модели"
        checked={values.attachments}
        disabled={busy}
        onChange={(checked) => save({ attachments: checked })}
      />
      {profile !== "" && (
        <p className="settings__hint">модель и адрес задаёт профиль «{profile}» — раздел «провайдеры» выше</p>
      )}
      <p className="settings__hint inst__file" title={reply.path}>
        {configFileName(reply.path)}
      </p>
    </div>
  );
}
