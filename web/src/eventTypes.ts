// The type names of the core's events: the "type" of a session stream's
// events and of the global stream's messages. The core's own list is the
// same; one of its tests reads this array and compares.

export const EVENT_TYPES = [
  "run.started",
  "run.finished",
  "assistant.delta",
  "assistant.completed",
  "tool.started",
  "tool.completed",
  "tool.requested",
  "usage",
  "notice",
  "context.pressure",
  "message.applied",
  "message.accepted",
  "message.cancelled",
  "approval.requested",
  "approval.resolved",
  "session.updated",
] as const;

export type EventType = (typeof EVENT_TYPES)[number];
