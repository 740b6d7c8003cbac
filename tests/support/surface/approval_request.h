// For the approval tests: the waiting side of an approval, as a party that
// asks a person would register it, so the decision route has something to
// decide.
#ifndef BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_
#define BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "surface/approval_registry.h"
#include "surface/events.h"
#include "surface/server_state.h"

namespace brelk::testing {

// A waiter of capacity one on the calling coroutine's executor.
inline boost::asio::awaitable<std::shared_ptr<ApprovalWaiter>> make_approval_waiter() {
  co_return std::make_shared<ApprovalWaiter>(co_await boost::asio::this_coro::executor, 1);
}

// Replaces a waiter left under the same id.
inline boost::asio::awaitable<void> insert_approval(ApprovalRegistry& registry, std::string approval_id,
                                                    std::shared_ptr<ApprovalWaiter> waiter) {
  auto guard = co_await registry.lock.lock();
  registry.pending[std::move(approval_id)] = std::move(waiter);
}

// The decision, or none once `timeout` has passed first. The channel is
// closed either way: a decision that lands as the time runs out is no
// longer looked for.
inline boost::asio::awaitable<std::optional<bool>> wait_for_decision(ApprovalWaiter& waiter,
                                                                     std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (waiter.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  waiter.close();
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, allow] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  co_return allow;
}

// What a registrant asks: the command and the directory it concerns.
struct ApprovalRequest {
  std::string session_id;
  std::optional<std::string> run_id;
  std::string approval_id;
  std::string command;
  std::string cwd;
};

// Registers the waiter, emits "approval.requested" {approval_id, command,
// cwd} for the session and waits for a decision at most
// `approval_timeout_seconds` of the server's configuration; when that time
// passes first, its own entry is removed again and the result is none.
inline boost::asio::awaitable<std::optional<bool>> register_approval(ServerState& state,
                                                                     ApprovalRequest request) {
  auto waiter = co_await make_approval_waiter();
  co_await insert_approval(state.approvals, request.approval_id, waiter);
  boost::json::object fields;
  fields["approval_id"] = request.approval_id;
  fields["command"] = request.command;
  fields["cwd"] = request.cwd;
  (void)co_await emit_event(state, request.session_id, request.run_id,
                            std::string(event_type::kApprovalRequested), std::move(fields));
  const auto timeout = std::chrono::seconds(state.config.loaded().approval_timeout_seconds);
  auto decision = co_await wait_for_decision(
      *waiter, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!decision) {
    auto guard = co_await state.approvals.lock.lock();
    auto it = state.approvals.pending.find(request.approval_id);
    if (it != state.approvals.pending.end() && it->second == waiter) state.approvals.pending.erase(it);
  }
  co_return decision;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_
