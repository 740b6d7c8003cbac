// A plain status reply of the scripted model server for one request, as the
// API client tests script it.
#ifndef BRELK_TESTS_SUPPORT_STATUS_REPLY_H_
#define BRELK_TESTS_SUPPORT_STATUS_REPLY_H_

#include <string>

#include <boost/json/object.hpp>

namespace brelk::testing {

inline boost::json::object status_reply(std::string method, std::string path, int status,
                                        std::string body) {
  return boost::json::object{{"kind", "status"},
                             {"status", status},
                             {"method", method},
                             {"path", path},
                             {"body", body}};
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_STATUS_REPLY_H_
