// An event as one JSON text, for tests that compare what was written.
#ifndef BRELK_TESTS_SUPPORT_API_EVENT_TEXT_H_
#define BRELK_TESTS_SUPPORT_API_EVENT_TEXT_H_

#include <string>

#include "api/event.h"

namespace brelk {

inline std::string event_json(const Event& event) {
  std::string out;
  write_event(event, out);
  return out;
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_API_EVENT_TEXT_H_
