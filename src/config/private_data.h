// What holds conversations or secrets is the user's alone. New directories
// and files are made private where they are made; this narrows what an older
// run left readable to others, at the start of a command.
#ifndef BRELK_CONFIG_PRIVATE_DATA_H_
#define BRELK_CONFIG_PRIVATE_DATA_H_

#include "config/config.h"

namespace brelk {

// Narrows the data directory (data_dir(), and the parent of `sessions_dir`
// when it is that same directory), the sessions directory and the mail
// directory. Only the directories themselves: what lies in them is out of
// others' reach once they are private. Missing ones are left to their makers.
void keep_data_private(const Config& config);

// Narrows each entry of the sessions directory itself: transcripts, their
// lock files and the sessions' own directories. For the server, which holds
// every session the directory has.
void keep_sessions_private(const Config& config);

}  // namespace brelk

#endif  // BRELK_CONFIG_PRIVATE_DATA_H_
