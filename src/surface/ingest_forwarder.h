// The mirror of a detached sub-agent run's events to the server that
// started it: each agent event is queued in its API form (never waiting),
// and one task posts the queue to the session's ingest route in batches of
// up to 32, a batch closing after 250 ms without a new event. One request
// at a time, 5 s each at most; the answer is not read and nothing is sent
// twice. The run never learns of any failure.
#ifndef BRELK_SURFACE_INGEST_FORWARDER_H_
#define BRELK_SURFACE_INGEST_FORWARDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/ingest_body.h"
#include "runtime/run_events.h"

namespace brelk {

inline constexpr std::size_t kIngestBatchLimit = 32;
inline constexpr std::chrono::milliseconds kIngestBatchGap{250};
inline constexpr std::chrono::seconds kIngestRequestLimit{5};

struct IngestTarget {
  std::string url;    // {base}/v1/sessions/{id}/ingest
  std::string token;  // sent as "Bearer {token}"
};

// Where a run's events go, or none when they are not mirrored: without a
// parent, or without a non-empty token. The base URL is taken verbatim; a
// missing or non-UTF-8 one is the default.
std::optional<IngestTarget> ingest_target(std::string_view session_id, std::string_view parent,
                                          const std::optional<std::string>& surface_url,
                                          const std::optional<std::string>& surface_token);

// The same from BRELK_SURFACE_URL and BRELK_SURFACE_TOKEN.
std::optional<IngestTarget> ingest_target_from_env(std::string_view session_id, std::string_view parent);

class IngestMirror {
 public:
  // Starts the posting task on `executor`.
  static std::shared_ptr<IngestMirror> start(boost::asio::any_io_executor executor, IngestTarget target);
  ~IngestMirror();
  IngestMirror(const IngestMirror&) = delete;
  IngestMirror& operator=(const IngestMirror&) = delete;

  // The run's event sink: maps the event and queues it.
  EventSink sink();

  // Closes the queue (later events are dropped) and waits until the last
  // batch has been posted, or `limit` has passed.
  boost::asio::awaitable<void> finish(std::chrono::milliseconds limit);

  struct Shared;

 private:
  explicit IngestMirror(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace brelk

#endif  // BRELK_SURFACE_INGEST_FORWARDER_H_
