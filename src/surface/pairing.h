// Pairing a remote device: an authenticated caller opens an invitation with
// a six-digit code; within 300 seconds the device presents the code to the
// one unauthenticated route and gets a bearer token of its own, shown once.
#ifndef BRELK_SURFACE_PAIRING_H_
#define BRELK_SURFACE_PAIRING_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/uuid.h"
#include "http/http_message.h"
#include "http/paired_clients.h"

namespace brelk {

inline constexpr std::uint64_t kInviteLifetimeSeconds = 300;
inline constexpr std::uint32_t kInviteAttempts = 5;
inline constexpr std::size_t kDeviceNameChars = 64;

struct PairInvite {
  std::string code;  // "NNN-NNN"
  std::uint64_t created_at = 0;
  std::uint32_t attempts = 0;
};

// The one pending invitation, in memory only, with the clock and the random
// source the routes read (replaced in tests).
struct PairingSlot {
  std::mutex lock;
  std::optional<PairInvite> invite;
  std::function<std::uint64_t()> clock;
  std::function<Status(void*, std::size_t)> random;

  PairingSlot();
};

// The UUID's bytes as one big-endian number modulo 1,000,000, as "NNN-NNN".
std::string pair_code(const Uuid& uuid);
// Only the ASCII digits of both count; an invitation without digits never matches.
bool pair_codes_match(std::string_view presented, std::string_view code);
// Trimmed, "устройство" when nothing is left, then at most 64 code points.
std::string device_name(std::string_view name);
// 300 minus the age, 0 once the age reaches 300; a clock behind created_at
// means age 0.
std::uint64_t invite_seconds_left(std::uint64_t created_at, std::uint64_t now);

// POST /v1/pair/start. `surface_url` is BRELK_SURFACE_URL as read now.
HttpResponse pair_start_handler(PairingSlot& slot, const std::optional<std::string>& surface_url);
// GET /v1/pair/status.
HttpResponse pair_status_handler(PairingSlot& slot);
// POST /v1/pair/claim, unauthenticated.
HttpResponse pair_claim_handler(PairingSlot& slot, PairedClients& list,
                                const std::filesystem::path& data_dir, const HttpRequest& request);

}  // namespace brelk

#endif  // BRELK_SURFACE_PAIRING_H_
