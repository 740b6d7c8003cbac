/*
 * Runs the pairing exchange over one invitation slot: start draws a code and puts it in the slot,
 * status reports the seconds left, and claim trades the right code for a bearer token. Start,
 * status and claim touch the invitation only under the slot's lock, while random draws for it,
 * file writes and JSON building happen outside. A claim ends the invitation first, then mints the
 * token, writes the client file and last updates the list, so a failure on the way costs the code
 * but leaves the list as it was.
 */
#include "surface/pairing.h"

#include <array>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/digest.h"
#include "base/json_write.h"
#include "base/time.h"
#include "base/unicode.h"
#include "http/api_error.h"
#include "platform/random.h"
#include "surface/client_files.h"

namespace brelk {

namespace {

constexpr const char* kNotOpen = "пейринг не открыт: на ядре выполни `brelk pair`";

// Members in the order given, compact.
HttpResponse ordered_json(const boost::json::object& body) {
  HttpResponse r;
  r.status = 200;
  r.headers.push_back({"content-type", "application/json"});
  r.body = to_json_text(body, JsonKeyOrder::kInsertion);
  return r;
}

// Draws 16 bytes from the slot's random source, so a test can make it fail. The version 4 layout
// fixes a few of those bits; the rest stay random.
Result<Uuid> draw_uuid(PairingSlot& slot) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto st = slot.random(bytes.data(), bytes.size()); !st) return st.take_error();
  return Uuid::v4_from_random(bytes);
}

HttpResponse no_randomness(const Error& e) {
  return pairing_error(unusual_status::kPairingStartFailed, "нет случайных чисел: " + e.message());
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

struct Claim {
  std::string code;
  std::string name;
};

// A numeric `code` such as 123456 is refused, since both members must be strings. Other members
// are ignored.
std::optional<Claim> decode_claim(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* code = o->if_contains("code");
  const auto* name = o->if_contains("name");
  if (!code || !name || !code->is_string() || !name->is_string()) return std::nullopt;
  return Claim{std::string(code->as_string()), std::string(name->as_string())};
}

}  // namespace

PairingSlot::PairingSlot() : clock(unix_now), random(fill_random) {}

std::string pair_code(const Uuid& uuid) {
  std::uint64_t n = 0;
  // Reducing at each byte keeps n below 1,000,000, so n * 256 + b can't overflow, and the result
  // equals reducing the whole 128-bit number once. Final bytes 0xa4, 0x17 after zeros give 164,
  // then 164 * 256 + 23 = 42007, printed as "042-007".
  for (std::uint8_t b : uuid.bytes) n = (n * 256 + b) % 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u-%03u", static_cast<unsigned>(n / 1000),
                static_cast<unsigned>(n % 1000));
  return text;
}

bool pair_codes_match(std::string_view presented, std::string_view code) {
  const std::string want = ascii_digits(code);
  // Without the emptiness check, a code with no digits would match a presented text with no
  // digits.
  return !want.empty() && ascii_digits(presented) == want;
}

std::string device_name(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) trimmed = "устройство";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kDeviceNameChars && pos < trimmed.size(); ++n) {
    std::size_t start = pos;
    // Copies whole code points, so the cut never splits a character. Malformed UTF-8 ends the name
    // there and keeps what was copied before it.
    if (!decode_utf8(trimmed, pos)) break;
    out.append(trimmed.substr(start, pos - start));
  }
  return out;
}

std::uint64_t invite_seconds_left(std::uint64_t created_at, std::uint64_t now) {
  // The comparison comes first because the unsigned subtraction would wrap to a huge age if the
  // clock had moved back.
  const std::uint64_t age = now > created_at ? now - created_at : 0;
  return age >= kInviteLifetimeSeconds ? 0 : kInviteLifetimeSeconds - age;
}

HttpResponse pair_start_handler(PairingSlot& slot, const std::optional<std::string>& surface_url) {
  auto uuid = draw_uuid(slot);
  if (!uuid) return no_randomness(uuid.error());
  PairInvite invite{pair_code(*uuid), slot.clock(), 0};
  // Copied out before the move below, so the reply can be built without the lock, even if another
  // start replaces the invitation meanwhile.
  const std::string code = invite.code;
  const std::uint64_t created_at = invite.created_at;
  {
    std::lock_guard<std::mutex> g(slot.lock);
    // Overwrites any pending invitation, which voids its code and starts the attempt count again
    // at 0.
    slot.invite = std::move(invite);
  }
  std::string endpoint = route::default_base_url();
  // An unset, blank or malformed UTF-8 URL falls back to the default base URL.
  if (surface_url && is_valid_utf8(*surface_url) && !trim(*surface_url).empty()) {
    endpoint = std::string(trim(*surface_url));
  }
  boost::json::object body;
  body["code"] = code;
  body["seconds_left"] = invite_seconds_left(created_at, slot.clock());
  body["endpoints"] = boost::json::array{boost::json::value(endpoint)};
  return ordered_json(body);
}

HttpResponse pair_status_handler(PairingSlot& slot) {
  std::optional<PairInvite> copy;
  {
    std::lock_guard<std::mutex> g(slot.lock);
    copy = slot.invite;
  }
  boost::json::object body;
  body["open"] = copy.has_value();
  // An expired invitation still reports open with 0 seconds left; status never clears the slot, a
  // claim does.
  if (copy) body["seconds_left"] = invite_seconds_left(copy->created_at, slot.clock());
  return ordered_json(body);
}

HttpResponse pair_claim_handler(PairingSlot& slot, PairedClients& list,
                                const std::filesystem::path& data_dir, const HttpRequest& request) {
  JsonBody parsed = read_json_body(request);
  if (parsed.refusal) return *parsed.refusal;
  auto claim = decode_claim(*parsed.value);
  if (!claim) {
    return json_shape_refusal("the body must be an object with string members `code` and `name`");
  }
  {
    // Checking the code and clearing the slot share one lock hold, so two devices sending the same
    // code at once can't both pair.
    std::lock_guard<std::mutex> g(slot.lock);
    if (!slot.invite) return pairing_error(error_code::kPairing, kNotOpen);
    if (invite_seconds_left(slot.invite->created_at, slot.clock()) == 0) {
      slot.invite.reset();
      return pairing_error(error_code::kPairing, "код истёк: на ядре выполни `brelk pair` ещё раз");
    }
    if (!pair_codes_match(claim->code, slot.invite->code)) {
      // Wrong codes one to four leave the invitation open; the fifth brings attempts to 5 and
      // drops it.
      if (++slot.invite->attempts >= kInviteAttempts) {
        slot.invite.reset();
        return pairing_error(error_code::kPairing, "код неверный, попытки исчерпаны");
      }
      return pairing_error(error_code::kPairing, "код неверный");
    }
    // Used up now, before anything is written.
    slot.invite.reset();
  }

  Client client;
  client.name = device_name(claim->name);
  std::string token;
  // Two UUIDs of 32 hexadecimal digits each make a 64-digit token.
  for (int i = 0; i < 2; ++i) {
    auto part = draw_uuid(slot);
    if (!part) return no_randomness(part.error());
    token += part->simple();
  }
  auto id = draw_uuid(slot);
  if (!id) return no_randomness(id.error());
  client.id = id->hyphenated();
  // Only the digest goes to the file and the list; the token itself leaves in this reply alone and
  // can't be shown again.
  client.token_sha256 = sha256_hex(token);
  client.created_at = slot.clock();
  client.last_seen = slot.clock();

  if (auto st = write_client_file(data_dir, client); !st) {
    return storage_failure(st.error()).response();
  }
  list.change([&](std::vector<Client>& clients) {
    // Erasing an entry with the same id first keeps one entry per client.
    std::erase_if(clients, [&](const Client& c) { return c.id == client.id; });
    clients.push_back(client);
  });
  boost::json::object body;
  body["token"] = token;
  body["client_id"] = client.id;
  return ordered_json(body);
}

}  // namespace brelk
