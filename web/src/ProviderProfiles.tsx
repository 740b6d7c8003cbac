import { type FormEvent, useState } from "react";
import { type ProviderListing, api } from "./api";
import {
  type EffectiveProvider,
  type ProviderDraft,
  type ProviderEntry,
  type ProviderPreset,
  activatesOnCreate,
  activationBlocker,
  createBody,
  newProfileDraft,
  presetDraft,
  profilePatch,
  removalBlocker,
  workingText,
} from "./providerDrafts";
import { errorMessage } from "./useSessions";
import { useSettingsGroup } from "./useSettingsGroup";

export const PROVIDERS_UNSUPPORTED =
  "ядро не отдаёт /v1/providers — оно старше этого клиента. Профили появятся после его обновления.";

const NEW_PROFILE = "+";

// The core's provider profiles: which one is in use, switching, editing,
// creating (also from the built-in presets) and deleting.
export function ProviderProfiles({ onError, onChanged }: { onError: (text: string) => void; onChanged?: () => void }) {
  const { data: listing, setData: setListing, unsupported } = useSettingsGroup(api.providers, onError);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState<ProviderDraft>({ name: "" });

  if (unsupported) return <p className="settings__hint">{PROVIDERS_UNSUPPORTED}</p>;
  if (!listing) return <p className="settings__hint">загрузка…</p>;

  const entries = listing.providers as unknown as ProviderEntry[];
  const presets = listing.presets as unknown as ProviderPreset[];

  async function act(request: () => Promise<ProviderListing>) {
    setBusy(true);
    try {
      setListing(await request());
      setEditing(null);
      onChanged?.();
    } catch (e) {
      onError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  }

  function open(key: string, start: ProviderDraft) {
    setDraft(start);
    setEditing(key);
  }

  function submit(event: FormEvent, entry: ProviderEntry | null) {
    event.preventDefault();
    if (busy) return;
    const name = draft.name.trim();
    if (name === "") {
      onError("имя профиля пустое");
      return;
    }
    if (entry === null) {
      const body = createBody(draft, entries);
      void act(() => api.createProvider(body));
      return;
    }
    const patch = profilePatch(draft, entry);
    if (patch === null) {
      setEditing(null);
      return;
    }
    void act(() => api.updateProvider(entry.name, patch));
  }

  const change = (field: keyof ProviderDraft) => (e: { currentTarget: HTMLInputElement }) => {
    const value = e.currentTarget.value;
    setDraft((d) => ({ ...d, [field]: value }));
  };

  return (
    <div className="prov" aria-busy={busy}>
      <p className="settings__hint" title={listing.config ?? undefined}>
        работает: {workingText(listing.effective as EffectiveProvider)}
      </p>
      <ul className="prov__list">
        {entries.map((entry) => {
          const activation = activationBlocker(entry);
          const removal = removalBlocker(entry);
          return (
            <li key={entry.name} className="prov__item" data-active={entry.active}>
              <div className="prov__head">
                <button
                  type="button"
                  className="ghost prov__name"
                  aria-pressed={entry.active}
                  disabled={busy || activation !== null}
                  title={activation ?? "сделать активным"}
                  onClick={() => act(() => api.activateProvider(entry.name))}
                >
                  {entry.active ? "● " : "○ "}
                  {entry.name}
                </button>
                <button
                  type="button"
                  className="ghost prov__edit"
                  title="изменить"
                  disabled={busy}
                  onClick={() =>
                    editing === entry.name
                      ? setEditing(null)
                      : open(entry.name, { name: entry.name, base_url: entry.base_url, model: entry.model })
                  }
                >
                  ✎
                </button>
                <button
                  type="button"
                  className="ghost prov__remove"
                  disabled={busy || removal !== null}
                  title={removal ?? "удалить"}
                  onClick={() => act(() => api.removeProvider(entry.name))}
                >
                  ✕
                </button>
              </div>
              <div className="prov__line" title={entry.base_url}>
                {entry.base_url} · {entry.model}
              </div>
              <div className="prov__key" data-set={entry.key_set}>
                ключ: {entry.key_set ? "задан" : `не задан (${entry.key_env})`}
              </div>
              {editing === entry.name && (
                <form className="prov__form" onSubmit={(e) => submit(e, entry)}>
                  <ProfileFields
                    draft={draft}
                    change={change}
                    keyPlaceholder={entry.key_set ? "задан — оставь пустым" : "не задан"}
                    busy={busy}
                    submitLabel="сохранить"
                    onCancel={() => setEditing(null)}
                  />
                </form>
              )}
            </li>
          );
        })}
      </ul>
      {editing === NEW_PROFILE ? (
        <form className="prov__form" onSubmit={(e) => submit(e, null)}>
          <label>
            <span>название</span>
            <input name="name" type="text" autoFocus value={draft.name} onChange={change("name")} />
          </label>
          <p className="settings__hint prov__activates">
            {activatesOnCreate(entries)
              ? "первый профиль: станет активным, следующий ход пойдёт через него"
              : "профиль не станет активным сам: переключись на него кнопкой с его именем"}
          </p>
          <ProfileFields
            draft={draft}
            change={change}
            urlPlaceholder="https://…/v1"
            modelPlaceholder="vendor/model"
            keyPlaceholder="сохранится в .env рядом с конфигом"
            busy={busy}
            submitLabel="создать"
            onCancel={() => setEditing(null)}
          />
        </form>
      ) : (
        <div className="prov__new">
          <button type="button" disabled={busy} onClick={() => open(NEW_PROFILE, newProfileDraft(entries))}>
            + профиль
          </button>
          {presets.map((preset) => (
            <button
              key={preset.name}
              type="button"
              disabled={busy}
              title={`${preset.base_url} · ${preset.model}`}
              onClick={() => open(NEW_PROFILE, presetDraft(preset, entries))}
            >
              + {preset.name}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The fields and buttons a new profile and an edited one share.
function ProfileFields({
  draft,
  change,
  urlPlaceholder,
  modelPlaceholder,
  keyPlaceholder,
  busy,
  submitLabel,
  onCancel,
}: {
  draft: ProviderDraft;
  change: (field: keyof ProviderDraft) => (e: { currentTarget: HTMLInputElement }) => void;
  urlPlaceholder?: string;
  modelPlaceholder?: string;
  keyPlaceholder: string;
  busy: boolean;
  submitLabel: string;
  onCancel: () => void;
}) {
  return (
    <>
      <label>
        <span>base_url</span>
        <input
          name="base_url"
          type="text"
          spellCheck={false}
          placeholder={urlPlaceholder}
          value={draft.base_url ?? ""}
          onChange={change("base_url")}
        />
      </label>
      <label>
        <span>модель</span>
        <input
          name="model"
          type="text"
          spellCheck={false}
          placeholder={modelPlaceholder}
          value={draft.model ?? ""}
          onChange={change("model")}
        />
      </label>
      <label>
        <span>ключ</span>
        <input
          name="key"
          type="password"
          autoComplete="off"
          placeholder={keyPlaceholder}
          value={draft.key ?? ""}
          onChange={change("key")}
        />
      </label>
      <div className="prov__buttons">
        <button type="submit" disabled={busy}>
          {submitLabel}
        </button>
        <button type="button" disabled={busy} onClick={onCancel}>
          отмена
        </button>
      </div>
    </>
  );
}
