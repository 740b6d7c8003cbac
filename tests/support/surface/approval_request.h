// For the approval tests: the waiting side of an approval, as a party that
// asks a person registers it, so the decision route has something to decide.
#ifndef BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_
#define BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "surface/approval_registry.h"
#include "surface/events.h"
#include "surface/server_state.h"

namespace brelk::testing {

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
// passes first, the entry is removed again and the result is none.
inline boost::asio::awaitable<std::optional<bool>> register_approval(ServerState& state,
                                                                     ApprovalRequest request) {
  auto waiter = std::make_shared<ApprovalWaiter>(co_await boost::asio::this_coro::executor);
  co_await state.approvals.insert(request.approval_id, waiter);
  boost::json::object fields;
  fields["approval_id"] = request.approval_id;
  fields["command"] = request.command;
  fields["cwd"] = request.cwd;
  (void)co_await emit_event(state, request.session_id, request.run_id,
                            std::string(event_type::kApprovalRequested), std::move(fields));
  const auto timeout = std::chrono::seconds(state.config.loaded().approval_timeout_seconds);
  auto decision = co_await waiter->wait(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  // Still registered when nobody decided in time: the entry goes with the wait.
  if (!decision) co_await state.approvals.remove(request.approval_id, waiter);
  co_return decision;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SURFACE_APPROVAL_REQUEST_H_
