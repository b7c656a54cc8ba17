// Arbitrary client bytes through the Request reader, and every accepted
// request through the reason filter and the Response writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "daemon/request_socket.h"
#include "host/client_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<host::Request> request = host::parse_request(text);
  helperd::Response response;
  if (!request.ok()) {
    // Error texts reach the client cut to 500 scalars; the answer must stay
    // valid JSON.
    response.error = request.error().message();
  } else {
    // A null `bootstrap` counts as absent.
    if (request->bootstrap && request->bootstrap->is_null()) std::abort();
    std::string reason = host::effective_reason(request->reason);
    if (reason.empty() || reason.size() > 64) std::abort();
    response.node_id = request->action;
    response.runtime_update = request->bootstrap;
  }
  std::string written = helperd::write_response(response);
  if (!base::json::parse(written).ok()) std::abort();
  return 0;
}
