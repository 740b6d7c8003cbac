// Requests to a test's `brelk serve` as its API client: the server's token,
// a body sent as JSON.
#ifndef BRELK_TESTS_SUPPORT_SERVE_API_H_
#define BRELK_TESTS_SUPPORT_SERVE_API_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"

namespace brelk::testing {

// `anonymous` leaves the token out, for the refusals of a request without one.
inline RawResponse api_call(const ServeProcess& serve, std::string_view method,
                            const std::string& target, const std::string& body = "",
                            bool anonymous = false) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!anonymous) headers.push_back({"Authorization", "Bearer " + serve.token()});
  if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
  return http_request(serve.port(), method, target, headers, body);
}

// A new "web" session made with `command_id`; `extra` is more members of the
// request (`,"name":value…`). Its id, or "" beside a failed expectation.
inline std::string create_web_session(const ServeProcess& serve, const std::string& command_id,
                                      const std::string& extra = "") {
  RawResponse r = api_call(serve, "POST", "/v1/sessions",
                           R"({"command_id":")" + command_id + R"(","surface":"web")" + extra + "}");
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return "";
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SERVE_API_H_
