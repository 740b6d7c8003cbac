// Leaves the calls that maintained the working-context document (the `ctx`
// commit, reads and edits of LIVE_CONTEXT.json) and their results out of a
// committed context: out of the draft's messages and out of the records the
// log holds after the draft's anchor. Pure apart from what the projection
// reads; thread-safe.
#ifndef BRELK_MODEL_CONTEXT_FILTER_H_
#define BRELK_MODEL_CONTEXT_FILTER_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/json/array.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/rec.h"

namespace brelk {

// The applied draft's `messages` without maintenance calls, continued with
// the records from `anchor` on (maintenance calls dropped there too) as
// check_projection joins them; its error is passed on.
Result<boost::json::array> filter_context_maintenance_calls(boost::json::array messages,
                                                            const std::filesystem::path& context_path,
                                                            std::size_t anchor,
                                                            std::span<const Rec> records,
                                                            const Config& config);

}  // namespace brelk

#endif  // BRELK_MODEL_CONTEXT_FILTER_H_
