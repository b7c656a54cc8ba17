// A throw-away certificate authority and the private mount namespace that
// trusts it.
#include "support/test_authority.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "base/files.h"

namespace test {
namespace {

// The message names only the step; the OpenSSL error queue is not read.
base::Error openssl_error(const char* what) { return base::Error(std::string(what) + " failed"); }

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the context both issuer and subject lets "hash" derive the subject key identifier and
  // "keyid:always" take the issuer's identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return openssl_error(value);
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return openssl_error("X509_add_ext");
  return base::ok_status();
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (issuer: `issuer`, or the certificate itself when null).
base::Result<Cert> make_certificate(EVP_PKEY* key, const char* common_name, long serial,
                                    X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  // cert owns the X509, so any early return frees it.
  Cert cert(X509_new());
  if (!cert) return openssl_error("X509_new");
  X509* c = cert.get();
  // Validity runs from an hour before now to a week after, so a small clock difference does not
  // make the certificate not yet valid.
  if (X509_set_version(c, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(c), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(c), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600) == nullptr ||
      X509_set_pubkey(c, key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(c, X509_get_subject_name(issuer != nullptr ? issuer : c)) != 1) {
    return openssl_error("building a certificate");
  }
  // With no issuer, the certificate names and signs itself, which makes the authority self-signed.
  X509* signer = issuer != nullptr ? issuer : c;
  // Every certificate gets a subject key identifier; the server's "keyid:always" below takes its
  // authority key identifier from the authority's one.
  RETURN_IF_ERROR(add_extension(c, signer, NID_subject_key_identifier, "hash"));
  if (authority) {
    RETURN_IF_ERROR(add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE"));
    RETURN_IF_ERROR(add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    // Only the server certificate gets an authority key identifier; "keyid:always" makes the
    // extension fail when the issuer has no subject key identifier.
    RETURN_IF_ERROR(add_extension(c, signer, NID_authority_key_identifier, "keyid:always"));
    RETURN_IF_ERROR(add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE"));
    RETURN_IF_ERROR(add_extension(c, signer, NID_key_usage, "critical,digitalSignature"));
    RETURN_IF_ERROR(add_extension(c, signer, NID_ext_key_usage, "serverAuth"));
    RETURN_IF_ERROR(
        add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  }
  // Signed with issuer_key, which is the authority's own key in both calls made by create().
  if (X509_sign(c, issuer_key, EVP_sha256()) <= 0) return openssl_error("X509_sign");
  return cert;
}

base::Result<std::string> pem_text(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return openssl_error("BIO_new");
  std::string text;
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    // data points into the BIO's buffer, so it is copied before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  // An empty text means the PEM write failed.
  if (text.empty()) return openssl_error("PEM_write_bio_X509");
  return text;
}

base::Status write_new_file(const std::string& path, const std::string& content) {
  ASSIGN_OR_RETURN(int fd, base::create_exclusive(path, 0644));
  // The descriptor is owned so that it is closed on each return, including after a failed write.
  base::UniqueFd file(fd);
  return base::write_all(file.get(), content);
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

base::Result<TestAuthority> TestAuthority::create(const std::string& store_directory) {
  TestAuthority authority;
  authority.store_ = store_directory;
  // Both keys are freshly generated; if either is null, create fails as a whole.
  authority.ca_key_.reset(EVP_EC_gen("P-256"));
  authority.server_key_.reset(EVP_EC_gen("P-256"));
  if (!authority.ca_key_ || !authority.server_key_) return openssl_error("EVP_EC_gen");
  // Serial 1, self-signed, as an authority.
  ASSIGN_OR_RETURN(authority.ca_cert_,
                   make_certificate(authority.ca_key_.get(), "helper test authority", 1, nullptr,
                                    authority.ca_key_.get(), true));
  // Serial 2, issued and signed by the authority just made.
  ASSIGN_OR_RETURN(authority.server_cert_,
                   make_certificate(authority.server_key_.get(), "127.0.0.1", 2,
                                    authority.ca_cert_.get(), authority.ca_key_.get(), false));

  ASSIGN_OR_RETURN(std::string pem, pem_text(authority.ca_cert_.get()));
  // "%08lx.0" is eight hex digits plus ".0", which fits in 32 bytes. OpenSSL's directory lookup
  // searches for this hashed subject name, and ".0" marks the first certificate with that hash.
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(authority.ca_cert_.get()), nullptr,
                                  nullptr, nullptr));
  RETURN_IF_ERROR(write_new_file(authority.bundle_file(), pem));
  RETURN_IF_ERROR(write_new_file(base::join_path(store_directory, hashed), pem));
  return authority;
}

std::string TestAuthority::bundle_file() const {
  return base::join_path(store_, "ca-certificates.crt");
}

base::Status trust_only(const std::string& store) {
  // unshare acts on the calling thread alone, which is why run_trusting calls this on a fresh
  // thread.
  if (::unshare(CLONE_NEWNS) != 0) return base::last_system_error();
  // Without this, the bind mount below would propagate to the host's
  // namespace through shared mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::last_system_error();
  }
  // The bind mount hides the host's store at that path inside this namespace only.
  if (::mount(store.c_str(), kSystemCertificateStore, nullptr, MS_BIND, nullptr) != 0) {
    return base::last_system_error();
  }
  return base::ok_status();
}

void run_trusting(const std::string& store, const std::function<void()>& body) {
  // Captures by reference; join() below returns only after the thread ends, so store and body
  // outlive it. The test's own thread stays in the host namespace.
  std::thread thread([&]() {
    base::Status trusted = trust_only(store);
    if (!trusted.ok()) {
      ADD_FAILURE() << "private certificate store: " << trusted.error().message();
      return;
    }
    // Runs only when the namespace and the mount are in place.
    body();
  });
  thread.join();
}

}  // namespace test
