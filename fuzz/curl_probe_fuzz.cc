// What curl leaves of the preflight's probe request, as the preflight reads
// it. The first byte picks curl's wait status (an exit code or a signal),
// the rest is its standard output (the written-out %{http_code}) up to the
// first NUL byte and its error output after it. Success only for exit 0 and
// a 2xx or 3xx code; a failure is valid UTF-8 that names the wait status and
// holds at most 1024 trimmed characters of the error output.
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/text.h"
#include "deployment/preflight.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "curl probe check failed: %s\n", what);
  std::abort();
}

constexpr std::string_view kPrefix = "candidate managed-node handshake or HTTPS probe failed: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Even selectors exit with a code, odd ones die by a signal.
  const int selector = data[0];
  const int wait_status = selector % 2 == 0 ? ((selector / 2) & 0xff) << 8 : (selector / 2) % 32 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.find('\0');
  const std::string_view http_code = rest.substr(0, split);
  const std::string_view errors =
      split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  const base::Status outcome =
      deployment::client_update::curl_probe_outcome(wait_status, http_code, errors);
  const bool success = base::exited_successfully(wait_status) && !http_code.empty() &&
                       (http_code.front() == '2' || http_code.front() == '3');
  if (outcome.ok() != success) fail("success judged against its rule");
  if (outcome.ok()) return 0;

  const std::string& message = outcome.error().message();
  if (message != deployment::client_update::probe_failure(wait_status, errors).message()) {
    fail("a failure is probe_failure of the same run");
  }
  const std::string named = std::string(kPrefix) + base::describe_wait_status(wait_status) + "; ";
  if (!message.starts_with(named)) fail("the wait status is named");
  const std::string_view detail = std::string_view(message).substr(named.size());
  if (!base::valid_utf8(detail)) fail("valid UTF-8");
  if (base::cut_to_scalars(detail, 1024).size() != detail.size()) fail("at most 1024 characters");
  if (base::trim_unicode_white_space(detail).size() != detail.size()) fail("trimmed");
  return 0;
}
