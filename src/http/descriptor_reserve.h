// The descriptors a server keeps free for the work it has already taken
// on: the store, transcripts, the model's connections, the pipes of tools.
// A connection takes a descriptor too, so the accept loop asks here before
// it takes one, and stops accepting while fewer than the reserve would be
// left. The reserve is a quarter of the open-file limit, at least 16 and at
// most 256: at a limit of 64 it leaves 48 for everything, at 1024 and above
// it keeps 256 free.
#ifndef BRELK_HTTP_DESCRIPTOR_RESERVE_H_
#define BRELK_HTTP_DESCRIPTOR_RESERVE_H_

#include <chrono>
#include <cstddef>

namespace brelk {

std::size_t descriptor_reserve(std::size_t open_file_limit);

// Whether one more connection leaves the reserve untouched. The process's
// descriptors are counted afresh now and then (a count lists /proc, too
// dear for every accept); in between, the connections the server holds
// are known exactly and the rest are taken as last counted.
class DescriptorRoom {
 public:
  // `connections`: the connections open now.
  bool room_for_one(std::size_t connections, std::chrono::steady_clock::time_point now) {
    return room_for(connections, 1, now);
  }
  // Whether `more` descriptors leave the reserve untouched, `known` being
  // the descriptors of the asker's own that it knows exactly.
  bool room_for(std::size_t known, std::size_t more, std::chrono::steady_clock::time_point now);
  // Whether `more` would fit once every known descriptor was let go, as
  // the others were last counted: if not, waiting for the known ones to
  // end frees nothing that helps.
  bool fits_without_known(std::size_t more) const;
  // The next question counts afresh: descriptors were let go just now.
  void recount() { ever_counted_ = false; }

 private:
  std::size_t others_ = 0;  // descriptors that are not the known ones, as last counted
  std::chrono::steady_clock::time_point counted_{};
  bool ever_counted_ = false;
};

}  // namespace brelk

#endif  // BRELK_HTTP_DESCRIPTOR_RESERVE_H_
