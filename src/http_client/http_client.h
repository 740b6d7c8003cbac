// The program's one HTTP client, over libcurl: the model stream, the terminal
// client's requests and event stream, the event mirror of a detached run and
// the desktop shell's health check all go through it. libcurl's global
// set-up runs here, once, and its failures become texts here; nothing else
// includes libcurl.
//
// HttpClient::perform blocks until the transfer is over: callers run it on a
// blocking thread, never on an I/O thread of the async runtime.
#ifndef BRELK_HTTP_CLIENT_HTTP_CLIENT_H_
#define BRELK_HTTP_CLIENT_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"
#include "base/error.h"

namespace brelk {

// libcurl's global set-up, once per process; later calls return the first
// one's outcome. perform runs it as well: a command that calls first only
// meets a failure before it starts its work.
Status set_up_http_client();

enum class HttpProxy {
  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, either case.
  kEnvironment,
  // libcurl's own reading: http_proxy only in lower case (the upper-case
  // name can come from a request header under CGI), the others either case.
  kLibcurlEnvironment,
  // Always straight to the server.
  kNone,
};

// What holds for every request of one client.
struct HttpClientSettings {
  std::optional<std::chrono::milliseconds> connect_limit;   // none: libcurl's 300 s
  std::optional<std::chrono::milliseconds> transfer_limit;  // from connecting to the body's end
  HttpProxy proxy = HttpProxy::kLibcurlEnvironment;
};

struct HttpClientRequest {
  std::string_view method = "GET";  // "GET", "POST", "PUT", "DELETE"
  std::string url;                  // http or https
  // Sent as given: "Name: value"; "Name;" sends an empty value and "Name:"
  // withholds a header libcurl adds by itself.
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // sent with its length; must outlive perform
  // Each piece of a 2xx body as it arrives, in place of collecting it;
  // returning false ends the transfer (HttpTransferEnd::kStopped), keeping the
  // connection for the next request when the body's end had already arrived.
  // The body of any other status is collected.
  std::function<bool(std::string_view)> on_body;
  // The most of a collected body that is kept; the rest is read and dropped.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // The longest silence before the head and between pieces of a 2xx body.
  std::optional<std::chrono::steady_clock::duration> idle_limit;
  // Raised from any thread: the transfer ends at once. Must outlive perform.
  const CancelFlag* cancel = nullptr;
  // Asked as data arrives and at least once a second; true ends the
  // transfer (HttpTransferEnd::kStopped).
  std::function<bool()> stopped;
};

enum class HttpTransferEnd {
  kComplete,   // read to the end
  kStopped,    // on_body returned false, or `stopped` said so
  kCancelled,  // `cancel` was raised
  kIdle,       // `idle_limit` passed without data
  kFailed,     // libcurl's failure, told by HttpClientReply::failure
};

struct HttpClientReply {
  long status = 0;   // of the final head; 0 while none has arrived
  std::string body;  // what was collected, up to body_limit
  HttpTransferEnd end = HttpTransferEnd::kComplete;
  std::string failure;  // libcurl's description, with kFailed
  // The system's error when the transfer failed here, before it reached
  // the server: no socket could be had (failure then tells why).
  std::optional<int> refused_here;

  bool head_arrived() const { return status != 0; }
  bool success() const { return status >= 200 && status <= 299; }
};

// Holds the connections for the next requests; one client may serve
// requests from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // How the transfer ended, or an error when it could not begin (the
  // set-up failed, no memory for the handles or the header list).
  Result<HttpClientReply> perform(const HttpClientRequest& request);

  struct Pool;

 private:
  HttpClientSettings settings_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace brelk

#endif  // BRELK_HTTP_CLIENT_HTTP_CLIENT_H_
