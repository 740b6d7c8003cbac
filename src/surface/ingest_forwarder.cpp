/*
 * Queues a run's events and posts them in batches from one coroutine. The sink pushes into an
 * unbounded queue under a mutex; post_ingest_events pops, groups and serializes, then hands the
 * body to a one-thread pool where the blocking request runs. Dropping the sender closes the queue,
 * the coroutine sends what is left and then wakes `ended`, which finish waits for. Mirror, sinks
 * and coroutine share one Shared, so none of them depends on the others' lifetime.
 */
#include "surface/ingest_forwarder.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "api/routes.h"
#include "async/blocking.h"
#include "async/unbounded_queue.h"
#include "async/wake_signal.h"
#include "base/unicode.h"
#include "http_client/http_client.h"
#include "platform/env.h"
#include "runtime/agent_event_json.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = boost::json;

using Queue = UnboundedQueue<ApiEventFields>;

// One client, reused for every request of the mirror, so its connection is too.
class IngestPoster {
 public:
  explicit IngestPoster(IngestTarget target)
      : target_(std::move(target)), usable_(set_up_http_client().ok()), http_(settings()) {}

  bool usable() const { return usable_; }

  // Whatever comes back, or fails, is dropped.
  void post(const std::string& body) {
    HttpClientRequest request;
    request.method = "POST";
    request.url = target_.url;
    request.headers = {"Authorization: Bearer " + target_.token, "Content-Type: application/json"};
    request.body = body;
    request.body_limit = 0;
    (void)http_.perform(request);
  }

 private:
  static HttpClientSettings settings() {
    HttpClientSettings settings;
    settings.transfer_limit = kIngestRequestLimit;
    // The token is for the server alone, never for a proxy on the way.
    settings.proxy = HttpProxy::kNone;
    return settings;
  }

  IngestTarget target_;
  // Must stay declared before http_: members are initialized in this order, so the library set-up
  // runs before the client is built.
  bool usable_;
  HttpClient http_;
};

}  // namespace

struct IngestMirror::Shared {
  std::mutex mutex;
  std::optional<Queue::Sender> sender;  // guarded by mutex; none once finished
  std::shared_ptr<WakeSignal> ended;
  IngestTarget target;
  // Requests block, so they run on a thread of their own.
  BlockingPool poster{1};

  // False once the sender is gone. The lock lets a sink be called on one thread while finish or
  // the destructor closes the queue on another.
  bool push(ApiEventFields item) {
    std::lock_guard<std::mutex> g(mutex);
    return sender && sender->push(std::move(item));
  }
};

namespace {

std::string batch_body(std::vector<ApiEventFields>& batch) {
  json::array events;
  events.reserve(batch.size());
  for (ApiEventFields& e : batch) {
    events.push_back(ingest_event_json(std::move(e.type), std::move(e.fields)));
  }
  // The elements were moved from; clearing readies the same vector for the next batch.
  batch.clear();
  return ingest_body_text(std::move(events));
}

awaitable<void> post_ingest_events(std::shared_ptr<IngestMirror::Shared> shared, Queue::Receiver rx) {
  // The client is built, used and destroyed on the pool's thread, so its blocking work stays off
  // the executor.
  auto poster = co_await run_blocking(&shared->poster,
                                      [&] { return std::make_unique<IngestPoster>(shared->target); });
  if (poster->usable()) {
    boost::asio::steady_timer gap(co_await boost::asio::this_coro::executor);
    std::vector<ApiEventFields> batch;
    bool open = true;
    while (open) {
      // Waits without a time limit for a batch's first event; an empty result means the queue is
      // closed and drained.
      auto first = co_await rx.pop();
      if (!first) break;
      batch.push_back(std::move(*first));
      // With 100 events already queued, the batches are 32, 32, 32 and 4.
      while (batch.size() < kIngestBatchLimit) {
        if (auto ready = rx.try_pop()) {
          batch.push_back(std::move(*ready));
          continue;
        }
        // The gap starts anew after each event, so it does not bound a batch's age: events 200 ms
        // apart keep a batch open until the 32nd, about 6.2 s after the first.
        gap.expires_after(kIngestBatchGap);
        auto next = co_await (rx.pop() || gap.async_wait(boost::asio::use_awaitable));
        // Index 1 is the timer: the batch is posted as it stands and the queue stays open.
        if (next.index() == 1) break;
        auto item = std::get<0>(std::move(next));
        if (!item) {
          // The queue closed while a batch was being filled; that batch is still posted below
          // before the outer loop ends.
          open = false;
          break;
        }
        batch.push_back(std::move(*item));
      }
      std::string body = batch_body(batch);
      // Awaited before the next pop, so requests do not overlap and body outlives the lambda's
      // reference to it. Events arriving meanwhile collect in the queue.
      co_await run_blocking(&shared->poster, [&] { poster->post(body); });
    }
    co_await run_blocking(&shared->poster, [&] { poster.reset(); });
  }
  // Reached also when the client was unusable, so finish does not sit out its limit for nothing.
  shared->ended->wake();
}

}  // namespace

std::optional<IngestTarget> ingest_target(std::string_view session_id, std::string_view parent,
                                          const std::optional<std::string>& surface_url,
                                          const std::optional<std::string>& surface_token) {
  if (parent.empty()) return std::nullopt;
  if (!surface_token || surface_token->empty() || !is_valid_utf8(*surface_token)) return std::nullopt;
  std::string base = surface_url && is_valid_utf8(*surface_url) ? *surface_url
                                                                : route::default_base_url();
  return IngestTarget{base + route::fill(route::kSessionIngest, session_id), *surface_token};
}

std::optional<IngestTarget> ingest_target_from_env(std::string_view session_id,
                                                   std::string_view parent) {
  return ingest_target(session_id, parent, env_var("BRELK_SURFACE_URL"), env_var("BRELK_SURFACE_TOKEN"));
}

std::shared_ptr<IngestMirror> IngestMirror::start(boost::asio::any_io_executor executor,
                                                  IngestTarget target) {
  auto shared = std::make_shared<Shared>();
  shared->target = std::move(target);
  shared->ended = std::make_shared<WakeSignal>(executor);
  auto [sender, receiver] = Queue::make();
  shared->sender.emplace(std::move(sender));
  boost::asio::co_spawn(executor, post_ingest_events(shared, std::move(receiver)),
                        boost::asio::detached);
  return std::shared_ptr<IngestMirror>(new IngestMirror(std::move(shared)));
}

IngestMirror::~IngestMirror() {
  std::lock_guard<std::mutex> g(shared_->mutex);
  // Without this the coroutine would wait on an open queue for good, as it holds Shared, and with
  // it the sender, alive itself.
  shared_->sender.reset();
}

EventSink IngestMirror::sink() {
  // Captures Shared rather than the mirror, so a sink may outlive the mirror; its events are then
  // dropped.
  return
      [shared = shared_](AgentEvent event) { (void)shared->push(agent_event_fields(std::move(event))); };
}

awaitable<void> IngestMirror::finish(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> g(shared_->mutex);
    // Must come before the wait: the coroutine wakes `ended` only after it sees the queue closed.
    shared_->sender.reset();
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Whichever comes first ends the wait. Passing the limit does not stop the posting coroutine; it
  // goes on as long as its executor runs.
  co_await (shared_->ended->wait() || timer.async_wait(boost::asio::use_awaitable));
}

}  // namespace brelk
