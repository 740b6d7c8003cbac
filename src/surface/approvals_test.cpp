/*
 * Posts decisions through the server's router and checks the reply, the emitted events and what
 * reaches the waiting party. Tests in which a decision meets a waiter run both sides inside one
 * coroutine, because the waiter's channel is tied to the io_context it was made on. The sequence
 * under test is: request announced, decision posted, decision announced and delivered, later
 * decisions refused as gone.
 */
#include "surface/approval_routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "surface/surface_routes.h"
#include "tests/support/surface/approval_request.h"
#include "tests/support/surface/run_test_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace asio = boost::asio;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kGone = R"({"error":{"code":"gone","message":"approval is no longer pending"}})";
constexpr const char* kApprovalSession = "0b7e1c3a-5d2f-4e8b-9a6c-1f2e3d4c5b6a";

// No test here runs a model, so the base URL only fills the constructor's parameter.
struct ApprovalsFixture : RunFixture {
  ApprovalsFixture() : RunFixture("http://127.0.0.1:9/v1") {}
  // `state` belongs to the base class and so exists before this initializer runs. Sharing it lets
  // posts and direct registry calls meet in the same registry.
  std::shared_ptr<const Router> router = build_router(state, kToken, std::nullopt);

  static HttpRequest decision(const std::string& session, const std::string& aid,
                              const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/v1/sessions/" + session + "/approvals/" + aid;
    r.headers = {{"Authorization", std::string("Bearer ") + kToken},
                 {"Content-Type", "application/json"}};
    r.body = body;
    return r;
  }

  // Runs the request to its end by itself, for use outside a coroutine; the coroutines below await
  // the router directly.
  HttpResponse post(const std::string& session, const std::string& aid, const std::string& body) {
    return run_awaitable(router->handle(decision(session, aid, body)));
  }
};

TEST(Approvals, NothingPendingIsGoneAndEmitsNothing) {
  ApprovalsFixture fx;
  fx.add_session(kApprovalSession);
  HttpResponse r = fx.post(kApprovalSession, "a1", R"({"allow":true})");
  EXPECT_EQ(r.status, 410u);
  EXPECT_EQ(r.body, kGone);
  EXPECT_TRUE(fx.broadcast(kApprovalSession).empty());
  EXPECT_TRUE(room_state(*fx.state, kApprovalSession).events.empty());
}

TEST(Approvals, IdsAreCheckedBeforeTheRegistry) {
  ApprovalsFixture fx;
  struct Case {
    std::string session;
    std::string aid;
    unsigned status;
  };
  // With nothing registered, 410 shows that the ids passed the check and the registry was asked,
  // while 400 means the request stopped before it.
  const Case cases[] = {
      {"not-a-session", "a1", 400},
      {"12345", "a1", 400},
      {"1765700400-4242", "%20", 410},  // the command line's form; a blank id is still an id
      {"1765700400-4242", "a1", 410},
      {kApprovalSession, "a1", 410},
      {std::string("{") + kApprovalSession + "}", "a1", 410},
  };
  for (const Case& c : cases) {
    HttpResponse r = fx.post(c.session, c.aid, R"({"allow":false})");
    EXPECT_EQ(r.status, c.status) << c.session << " " << c.aid;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"error":{"code":"invalid","message":"invalid id"}})");
    }
  }
}

TEST(Approvals, ADecisionNeedsABooleanAllow) {
  ApprovalsFixture fx;
  // In order: the field missing, the field of the wrong type, and a body that is no object. Each
  // is refused before the registry is asked, or the reply would be 410.
  for (const char* body : {R"({})", R"({"allow":"yes"})", R"([true])"}) {
    EXPECT_EQ(fx.post(kApprovalSession, "a1", body).status, 422u) << body;
  }
}

// Reports through `out` because a detached coroutine has no one to return to; `state` and `out`
// must outlive it. The outer optional tells whether the wait has returned, the inner one holds the
// decision, or none after a timeout.
asio::awaitable<void> register_into(ServerState& state, ApprovalRequest request,
                                    std::optional<std::optional<bool>>& out) {
  out = co_await register_approval(state, std::move(request));
}

asio::awaitable<std::optional<std::optional<bool>>> register_now(ServerState& state,
                                                                 ApprovalRequest request) {
  co_return co_await register_approval(state, std::move(request));
}

// The waiter's channel belongs to this coroutine's io_context: it is decided
// and gone before that ends.
asio::awaitable<HttpResponse> decide_given_up(ApprovalsFixture& fx, std::string aid) {
  auto waiter = co_await make_approval_waiter();
  // A wait of 0 ms runs out at once. The waiter is inserted only afterwards, which leaves a
  // pending entry whose party no longer reads it.
  EXPECT_FALSE(co_await wait_for_decision(*waiter, std::chrono::milliseconds(0)));
  co_await insert_approval(fx.state->approvals, aid, waiter);
  co_return co_await fx.router->handle(
      ApprovalsFixture::decision(kApprovalSession, aid, R"({"allow":true})"));
}

asio::awaitable<void> decide_registered(ApprovalsFixture& fx,
                                        std::optional<std::optional<bool>>& decided, HttpResponse& first,
                                        HttpResponse& second) {
  const auto executor = co_await asio::this_coro::executor;
  ApprovalRequest request{kApprovalSession, std::nullopt, "a1", "rm -rf /tmp/x", "/tmp"};
  asio::co_spawn(executor, register_into(*fx.state, std::move(request), decided), asio::detached);
  // Until the registrant is waiting for the decision.
  auto room = fx.state->sessions.open(kApprovalSession);
  // Yields between looks so that the spawned registrant can run. The inner block lets go of the
  // room before the yield; keeping it held could block the very event the loop waits for.
  for (;;) {
    {
      auto held = co_await room->hold();
      if (!held->events.empty()) break;
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
  // The two posts carry opposite values, so the `false` that reaches the registrant can only come
  // from the first.
  first = co_await fx.router->handle(
      ApprovalsFixture::decision(kApprovalSession, "a1", R"({"allow":false})"));
  second = co_await fx.router->handle(
      ApprovalsFixture::decision(kApprovalSession, "a1", R"({"allow":true})"));
}

TEST(Approvals, ARegisteredApprovalIsDecidedOnceAndAnnounced) {
  ApprovalsFixture fx;
  fx.add_session(kApprovalSession);
  std::optional<std::optional<bool>> decided;
  HttpResponse first;
  HttpResponse second;
  run_awaitable(decide_registered(fx, decided, first, second));

  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"resolved":true})");
  EXPECT_EQ(second.status, 410u);
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, std::optional<bool>(false));
  const auto events = fx.broadcast(kApprovalSession);
  ASSERT_EQ(types_of(events), (std::vector<std::string>{"approval.requested", "approval.resolved"}));
  EXPECT_EQ(fields_of(events[0]), R"({"approval_id":"a1","command":"rm -rf /tmp/x","cwd":"/tmp"})");
  EXPECT_EQ(fields_of(events[1]), R"({"allow":false,"approval_id":"a1"})");
  EXPECT_FALSE(events[1].run_id);
  EXPECT_EQ(events[1].session_id, kApprovalSession);
}

TEST(Approvals, AWaitThatRunsOutLeavesNothingPending) {
  ApprovalsFixture fx;
  fx.add_session(kApprovalSession);
  Config config = fx.state->config.loaded();
  // With 0 seconds the wait runs out before a decision can be posted.
  config.approval_timeout_seconds = 0;
  fx.state->config.reset(std::move(config));
  auto decided = run_awaitable(
      register_now(*fx.state, ApprovalRequest{kApprovalSession, std::nullopt, "a2", "ls", "/"}));
  ASSERT_TRUE(decided);
  // The wait returned, but without a decision: the outer optional is set and the inner one is
  // empty.
  EXPECT_FALSE(*decided);
  EXPECT_EQ(fx.post(kApprovalSession, "a2", R"({"allow":true})").status, 410u);
}

TEST(Approvals, APartyThatStoppedWaitingStillGetsTheDecisionAnnounced) {
  ApprovalsFixture fx;
  fx.add_session(kApprovalSession);
  HttpResponse r = run_awaitable(decide_given_up(fx, "a3"));
  // The reply depends on the pending entry alone, not on whether the party still reads its
  // channel.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(types_of(fx.broadcast(kApprovalSession)), (std::vector<std::string>{"approval.resolved"}));
}

}  // namespace
}  // namespace brelk
