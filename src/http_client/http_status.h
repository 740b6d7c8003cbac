// The standard reason phrases of HTTP statuses, as the clients' error texts
// show a status.
#ifndef BRELK_HTTP_CLIENT_HTTP_STATUS_H_
#define BRELK_HTTP_CLIENT_HTTP_STATUS_H_

#include <string>

namespace brelk {

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string http_status_text(long status);

}  // namespace brelk

#endif  // BRELK_HTTP_CLIENT_HTTP_STATUS_H_
