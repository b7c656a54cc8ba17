// A test tool: a throw-away certificate authority and a server certificate
// for the loopback address, and the private mount namespace in which only
// that authority is trusted by the system's certificate store. The host's
// own store is never touched: the replacement exists only inside the
// namespace and vanishes with it.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace test {

// The directory that Debian's curl and OpenSSL read as the system
// certificate store: the bundle ca-certificates.crt (curl's CA file) and the
// hashed names "{hash}.0" (the CA path, OpenSSL's default directory).
inline constexpr char kSystemCertificateStore[] = "/etc/ssl/certs";

struct X509Free {
  void operator()(X509* cert) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};

// A fresh authority (EC P-256) and a server certificate it signed for
// 127.0.0.1 and localhost, valid from an hour ago for a week.
class TestAuthority {
 public:
  // Makes the keys and certificates, and writes a certificate store holding
  // only the authority into `store_directory` (which must exist). An error
  // names the OpenSSL call that failed.
  static base::Result<TestAuthority> create(const std::string& store_directory);

  X509* server_certificate() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }
  // The directory to put in place of kSystemCertificateStore.
  const std::string& store() const { return store_; }
  // The authority's certificate in PEM form (store()/ca-certificates.crt).
  std::string bundle_file() const;

 private:
  std::unique_ptr<X509, X509Free> ca_cert_, server_cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> ca_key_, server_key_;
  std::string store_;
};

// Puts the calling thread, and the threads and processes it starts from then
// on, into a new private mount namespace in which `store` is mounted over
// kSystemCertificateStore. Needs root. There is no way back for the thread;
// the namespace and its mount end with the last thread or process in it, so
// nothing is left behind.
base::Status trust_only(const std::string& store);

// Runs `body` on a new thread placed with trust_only(store) and waits for
// it. A failed trust_only fails the test and `body` does not run.
void run_trusting(const std::string& store, const std::function<void()>& body);

}  // namespace test
