// The process's limit on open descriptors. A server holding one descriptor
// per client would lock every other client out at the low default soft
// limit, so it takes all that the hard limit allows.
#ifndef BRELK_PLATFORM_OPEN_FILES_H_
#define BRELK_PLATFORM_OPEN_FILES_H_

namespace brelk {

// Raises the soft limit on open descriptors to the hard limit. Never fails:
// a limit that cannot be raised stays as it was.
void raise_open_file_limit();

}  // namespace brelk

#endif  // BRELK_PLATFORM_OPEN_FILES_H_
