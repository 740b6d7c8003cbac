// The type names of the API's events, as they stand in an event's "type"
// member: on the session streams, in history replies, in the store and in
// ingest bodies, and "session.updated" on the global stream. Every side
// (server, run mirror, terminal client, web client) names them from here.
// A new type is its constant here and its entry in kAllEventTypes, and the
// same name in the web client's EVENT_TYPES (web/src/eventTypes.ts); a test
// fails on a constant missing from the list or a list the web lacks.
#ifndef BRELK_API_EVENT_TYPES_H_
#define BRELK_API_EVENT_TYPES_H_

#include <algorithm>
#include <array>
#include <string_view>

namespace brelk::event_type {

inline constexpr std::string_view kRunStarted = "run.started";
inline constexpr std::string_view kRunFinished = "run.finished";
inline constexpr std::string_view kAssistantDelta = "assistant.delta";
inline constexpr std::string_view kAssistantCompleted = "assistant.completed";
inline constexpr std::string_view kToolStarted = "tool.started";
inline constexpr std::string_view kToolCompleted = "tool.completed";
inline constexpr std::string_view kToolRequested = "tool.requested";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kContextPressure = "context.pressure";
inline constexpr std::string_view kMessageApplied = "message.applied";
inline constexpr std::string_view kMessageAccepted = "message.accepted";
inline constexpr std::string_view kMessageCancelled = "message.cancelled";
inline constexpr std::string_view kApprovalRequested = "approval.requested";
inline constexpr std::string_view kApprovalResolved = "approval.resolved";
inline constexpr std::string_view kSessionUpdated = "session.updated";

inline constexpr std::array kAllEventTypes = {
    kRunStarted,       kRunFinished,       kAssistantDelta,   kAssistantCompleted,
    kToolStarted,      kToolCompleted,     kToolRequested,    kUsage,
    kNotice,           kContextPressure,   kMessageApplied,   kMessageAccepted,
    kMessageCancelled, kApprovalRequested, kApprovalResolved, kSessionUpdated,
};

// The types a run's mirror sends and ingest accepts. Others would let a
// poster fake a run's start or end, or a message, in any session.
inline constexpr std::array kMirroredEventTypes = {
    kAssistantDelta, kToolStarted, kToolCompleted, kUsage, kNotice, kContextPressure,
};

constexpr bool is_mirrored(std::string_view type) {
  return std::find(kMirroredEventTypes.begin(), kMirroredEventTypes.end(), type) !=
         kMirroredEventTypes.end();
}

}  // namespace brelk::event_type

#endif  // BRELK_API_EVENT_TYPES_H_
