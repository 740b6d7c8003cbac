/*
 * Turns one agent event into the API's event type string and a JSON object of its fields. The
 * event is a variant: std::visit hands the alternative it holds to the matching overload of ToApi,
 * which takes the strings out of it. Boost.JSON objects keep insertion order, so the order in
 * which an overload lists its members is the order they are serialized in.
 */
#include "runtime/agent_event_json.h"

#include <utility>
#include <variant>

#include "api/event_types.h"
#include "log/attach.h"

namespace brelk {

namespace {

namespace json = boost::json;

// There is no catch-all overload, so a new alternative of AgentEvent does not compile here until
// it gets one. The overloads take rvalues, so the variant has to be moved into the visit.
struct ToApi {
  ApiEventFields operator()(event::Delta&& e) const {
    // The fragment's own copy goes here, not when the event's caller lets
    // go of it: a huge one is not held twice while it travels on.
    const std::string text = std::move(e.text);
    return {std::string(event_type::kAssistantDelta),
            json::object{{"kind", std::move(e.kind)}, {"text", text}}};
  }
  ApiEventFields operator()(event::ToolStarted&& e) const {
    // `args` goes in as a JSON string, not as a nested object: {"command":"ls"} comes out quoted
    // and escaped.
    return {std::string(event_type::kToolStarted), json::object{{"args", std::move(e.args)},
                                                                {"call_id", std::move(e.call_id)},
                                                                {"name", std::move(e.name)}}};
  }
  ApiEventFields operator()(event::ToolCompleted&& e) const {
    // Only the outer members are sorted; each part keeps the member order part_to_json gives it,
    // and no parts give an empty array.
    return {std::string(event_type::kToolCompleted), json::object{{"call_id", std::move(e.call_id)},
                                                                  {"exit", e.exit},
                                                                  {"ms", e.ms},
                                                                  {"name", std::move(e.name)},
                                                                  {"parts", part_to_json(e.parts)},
                                                                  {"preview", std::move(e.preview)}}};
  }
  ApiEventFields operator()(event::Usage&& e) const {
    return {std::string(event_type::kUsage), json::object{{"cached_tok", e.cached_tok},
                                                          {"cost_micro", e.cost_micro},
                                                          {"in_tok", e.in_tok},
                                                          {"out_tok", e.out_tok},
                                                          {"reason_tok", e.reason_tok}}};
  }
  ApiEventFields operator()(event::Notice&& e) const {
    return {std::string(event_type::kNotice), json::object{{"text", std::move(e.text)}}};
  }
  ApiEventFields operator()(event::ContextPressure&& e) const {
    return {std::string(event_type::kContextPressure),
            json::object{{"approx", e.approx}, {"budget", e.budget}}};
  }
  // The message's own event: the API side marks it applied as it emits it.
  ApiEventFields operator()(event::InputTaken&& e) const {
    return {std::string(event_type::kMessageApplied),
            json::object{{"message_id", std::move(e.id)}, {"text", std::move(e.text)}}};
  }
};

}  // namespace

ApiEventFields agent_event_fields(AgentEvent event) { return std::visit(ToApi{}, std::move(event)); }

}  // namespace brelk
