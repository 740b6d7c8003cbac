// One method per route the client calls, and the two event streams.
// Session and approval ids go into paths as they are (the core checks them);
// provider and ticket names, search text and file names are encoded.

import { currentConnection } from "./connection";
import type { EventType } from "./eventTypes";
import { authHeaders, apiUrl, eventStreamUrl, failedReply, newCommandId, reach, readJson, requestJson } from "./request";
import { type StreamHandlers, openSharedStream } from "./sharedStream";

// A session's states as the core names them.
export const SESSION_STATES = ["idle", "running", "stopping", "interrupted", "error", "failed"] as const;
export type SessionState = (typeof SESSION_STATES)[number];

export interface Session {
  id: string;
  run_id?: string | null;
  surface?: string;
  title?: string;
  model?: string;
  updated_at?: number;
  started_at?: number;
  done_at?: number;
  state?: SessionState;
  parent?: string;
  turns?: number;
  done?: string;
  [key: string]: unknown;
}

/** What a run in flight had streamed when the history was read, up to the event `seq`. */
export interface RunningAnswer {
  run_id: string;
  seq: number;
  text: string;
  reasoning: string;
  tools: Array<{ call_id: string; name: string; args: string }>;
}

export interface HistoryReply {
  messages: Array<Record<string, unknown>>;
  cursor: number;
  /** The session's kept events (no deltas), up to the cursor. */
  events?: StreamEvent[];
  /** Only while a run is in flight. */
  running?: RunningAnswer;
}

export interface ModelReply {
  model: string;
}

export interface ConfigReply {
  path: string;
  values: Record<string, unknown>;
}

export interface ProviderListing {
  providers: Array<Record<string, unknown>>;
  active: string | null;
  effective: Record<string, unknown>;
  config: string | null;
  presets: Array<Record<string, unknown>>;
}

export interface ContextReply {
  breakdown: Record<string, number>;
  limit: number;
}

export interface SearchReply {
  hits: Array<Record<string, unknown>>;
}

export interface Ticket {
  name: string;
  status: string;
  kind: string;
  target: string;
  family: string;
  weight: string;
  hits: number;
  symptom: string;
  mtime: number;
}

export interface ReviewEntry {
  id: string;
  session: string;
  ts: number;
  status: string;
  summary: string;
}

export interface Attachment {
  attachment_id: string;
  name: string;
  path: string;
  mime: string;
  bytes: number;
  kind: string;
}

export interface StreamEvent {
  seq?: number;
  session_id?: string;
  run_id?: string;
  type: string;
  [key: string]: unknown;
}

const enc = encodeURIComponent;

function post(body?: unknown): { method: string; body?: string } {
  return body === undefined ? { method: "POST" } : { method: "POST", body: JSON.stringify(body) };
}

function put(body: unknown): { method: string; body: string } {
  return { method: "PUT", body: JSON.stringify(body) };
}

export const api = {
  async sessions(): Promise<Session[]> {
    const reply = await requestJson<{ sessions: Session[] }>("/v1/sessions");
    return reply.sessions;
  },
  create(surface = "web"): Promise<Session> {
    return requestJson<Session>("/v1/sessions", post({ command_id: newCommandId(), surface }));
  },
  session(id: string): Promise<Session> {
    return requestJson<Session>(`/v1/sessions/${id}`);
  },
  history(id: string, recall = false): Promise<HistoryReply> {
    return requestJson<HistoryReply>(`/v1/sessions/${id}/history${recall ? "?recall=1" : ""}`);
  },
  async send(id: string, text: string, attachmentIds: string[] = []): Promise<void> {
    await requestJson(
      `/v1/sessions/${id}/messages`,
      post({ command_id: newCommandId(), text, attachment_ids: attachmentIds }),
    );
  },
  async stop(id: string, runId: string): Promise<void> {
    await requestJson(`/v1/sessions/${id}/stop`, post({ command_id: newCommandId(), run_id: runId }));
  },
  model(): Promise<ModelReply> {
    return requestJson<ModelReply>("/v1/model");
  },
  providers(): Promise<ProviderListing> {
    return requestJson<ProviderListing>("/v1/providers");
  },
  createProvider(profile: Record<string, unknown>): Promise<ProviderListing> {
    return requestJson<ProviderListing>("/v1/providers", post(profile));
  },
  updateProvider(name: string, profile: Record<string, unknown>): Promise<ProviderListing> {
    return requestJson<ProviderListing>(`/v1/providers/${enc(name)}`, put(profile));
  },
  removeProvider(name: string): Promise<ProviderListing> {
    return requestJson<ProviderListing>(`/v1/providers/${enc(name)}`, { method: "DELETE" });
  },
  activateProvider(name: string): Promise<ProviderListing> {
    return requestJson<ProviderListing>(`/v1/providers/${enc(name)}/activate`, post());
  },
  config(): Promise<ConfigReply> {
    return requestJson<ConfigReply>("/v1/config");
  },
  putConfig(patch: Record<string, unknown>): Promise<ConfigReply> {
    return requestJson<ConfigReply>("/v1/config", put(patch));
  },
  context(id: string): Promise<ContextReply> {
    return requestJson<ContextReply>(`/v1/sessions/${id}/context`);
  },
  search(text: string, limit = 30): Promise<SearchReply> {
    return requestJson<SearchReply>(`/v1/search?q=${enc(text)}&limit=${limit}`);
  },
  async remove(id: string): Promise<void> {
    await requestJson(`/v1/sessions/${id}`, { method: "DELETE" });
  },
  async upload(id: string, file: Blob & { name: string }): Promise<Attachment> {
    const { conn } = currentConnection();
    const path = `/v1/sessions/${id}/attachments?filename=${enc(file.name)}&command_id=${newCommandId()}`;
    const reply = await reach(apiUrl(path, conn), {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream", ...authHeaders(conn) },
      body: file,
    });
    if (!reply.ok) throw await failedReply(reply);
    const body = await readJson<Omit<Attachment, "kind">>(reply);
    return { ...body, kind: String(body.mime ?? "").split("/")[0] };
  },
  async tickets(): Promise<Ticket[]> {
    const reply = await requestJson<{ tickets: Ticket[] }>("/v1/tickets");
    return reply.tickets;
  },
  ticket(name: string): Promise<{ name: string; body: string }> {
    return requestJson<{ name: string; body: string }>(`/v1/tickets/${enc(name)}`);
  },
  async reviews(): Promise<ReviewEntry[]> {
    const reply = await requestJson<{ reviews: ReviewEntry[] }>("/v1/reviews");
    return reply.reviews;
  },
  async approve(id: string, approvalId: string, allow: boolean): Promise<void> {
    await requestJson(`/v1/sessions/${id}/approvals/${approvalId}`, post({ allow }));
  },
};

// The core names no events, so only the unnamed ones are listened to. Data
// that is not JSON is dropped and the stream stays open. Each stream is one
// event source for all the browser's tabs of the same core.
function openStream(
  path: string,
  query: (after: number) => string,
  after: number | undefined,
  onData: (value: unknown) => void,
  onError?: () => void,
  onOpen?: () => void,
  more: Pick<StreamHandlers, "onGap" | "onHandover" | "onQueued"> = {},
): () => void {
  const { conn } = currentConnection();
  // A session's stream is let go by hidden tabs, and held open only with one
  // of the core's slots: windows of many sessions in sight then hold no more
  // connections than the slots.
  const onlyWhileSeen = after !== undefined;
  return openSharedStream(
    {
      name: `brelk-events ${apiUrl(path, conn)}`,
      url: (from) => eventStreamUrl(path + query(from), conn),
      after,
      onlyWhileSeen,
      slots: onlyWhileSeen ? `brelk-stream-slots ${apiUrl("", conn)}` : undefined,
    },
    { onData, onError, onOpen, ...more },
  );
}

export function openSessionStream(
  id: string,
  after: number,
  onEvent: (event: StreamEvent) => void,
  onError?: () => void,
  onOpen?: () => void,
  more?: Pick<StreamHandlers, "onGap" | "onHandover" | "onQueued">,
): () => void {
  return openStream(
    `/v1/sessions/${id}/events`,
    (from) => `?after=${from}`,
    after,
    (value) => onEvent(value as StreamEvent),
    onError,
    onOpen,
    more,
  );
}

export function openGlobalStream(
  onSession: (session: Session) => void,
  onError?: () => void,
  onOpen?: () => void,
  more?: Pick<StreamHandlers, "onHandover">,
): () => void {
  return openStream(
    "/v1/events",
    () => "",
    undefined,
    (value) => {
      const event = value as { type?: unknown; session?: { id?: unknown } } | null;
      if (event?.type !== ("session.updated" satisfies EventType)) return;
      const session = event.session;
      if (typeof session !== "object" || session === null || session.id === undefined || session.id === null) return;
      onSession(session as Session);
    },
    onError,
    onOpen,
    more,
  );
}
