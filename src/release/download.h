// Runtime downloads over HTTPS through the system's curl: the prepared curl
// child (no proxy, no user configuration, the system's certificate store)
// and the bounded, synced download of one file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace release::runtime_update {

// A prepared, not yet started, child for "/usr/bin/curl" without arguments:
// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, http_proxy, https_proxy, all_proxy,
// CURL_HOME, CURL_CA_BUNDLE, SSL_CERT_FILE and SSL_CERT_DIR are removed from
// the inherited environment, NO_PROXY and no_proxy are set to "*". Callers
// add their arguments and standard streams.
base::SpawnOptions curl();

// Downloads `url` into `destination`, a new file created exclusively with
// mode 0600 (an existing file is an error and stays as it was), reading at
// most `limit` + 1 bytes from curl and syncing the file before success. The
// body is streamed, never held in memory. curl is killed and reaped before
// this returns, on every path, and gets SIGKILL when the calling thread
// ends, and so whenever this process ends. A failure may leave a partial
// destination file: the caller removes its work directory.
// Errors, exactly: curl's start error; "download stream missing"; the
// creation, read, write and fsync errors; "runtime download exceeds signed
// size limit"; the wait error; "runtime HTTPS download failed" (curl exited
// with another status than 0: HTTP error status, time-out, an announced size
// over the limit, a TLS or connection failure).
base::Status fetch(const std::string& url, const std::string& destination, std::uint64_t limit);

}  // namespace release::runtime_update
