// What the next process on a session takes over from the last one, kept in
// a side file beside the working-context file: the record digests of the
// transcript and what the working-context file held right after its last
// write. Without it a resumed run hashes every record again and reads the
// whole working-context file to learn that it is untouched. The side file is
// only a cache: one that does not fit the transcript (torn, stale, of another
// session, the transcript rewritten) is ignored and the full way runs.
#ifndef BRELK_MODEL_CONTEXT_RESUME_H_
#define BRELK_MODEL_CONTEXT_RESUME_H_

#include <filesystem>
#include <span>

#include "base/error.h"
#include "log/rec.h"
#include "model/context_document.h"

namespace brelk {

// `<session output directory>/.LIVE_CONTEXT.state`.
std::filesystem::path context_resume_path(const std::filesystem::path& session_log_path);

// Writes the side file for the transcript at `transcript` holding `records`
// (the digests of all of them are completed first) and the last write that
// `state` remembers. Replaces the file in one step.
Status save_context_resume(const std::filesystem::path& side_file,
                           const std::filesystem::path& transcript, std::span<const Rec> records,
                           RecordDigests& digests, const ContextMirrorState& state);

// Takes the side file over when it fits: `digests` gets the kept digests and
// `state` the last write (a fresh state only). It fits when it is whole, the
// transcript is at least as long as when it was written, and its last
// records hash as they did then; records appended since are hashed as usual.
// False, with nothing changed, when there is none or it does not fit.
bool load_context_resume(const std::filesystem::path& side_file, const std::filesystem::path& transcript,
                         std::span<const Rec> records, RecordDigests& digests,
                         ContextMirrorState& state);

}  // namespace brelk

#endif  // BRELK_MODEL_CONTEXT_RESUME_H_
