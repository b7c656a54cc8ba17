// A test tool, not a product feature: runs a program in a private mount
// namespace where /etc/resolv.conf is a given file, so end-to-end tests can
// show the daemon any resolver configuration without touching the host's;
// optionally the system certificate store is a given directory too (the
// store of support/test_authority.h), so the real curl trusts a loopback
// HTTPS test server there and nowhere else.
//
//   in_private_mounts [--certificates <store>] <resolv.conf source> <program> [args...]
//
// Needs root. The namespace ends with the program, so nothing is left
// behind. The source is bind-mounted by inode: a test that changes it while
// the program runs must rewrite it in place (truncate and write), not
// replace it by rename or remove-and-create.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* certificates = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--certificates") == 0) {
    certificates = argv[2];
    first = 3;
  }
  if (argc < first + 2) {
    std::fprintf(stderr,
                 "usage: in_private_mounts [--certificates <store>] <resolv.conf source> "
                 "<program> [args...]\n");
    return 2;
  }
  auto fail = [](const char* what) {
    std::fprintf(stderr, "in_private_mounts: %s: %s\n", what, std::strerror(errno));
    return 125;
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  // Without this, the bind mounts below would propagate to the host's
  // namespace through shared mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
  if (::mount(argv[first], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return fail("bind /etc/resolv.conf");
  }
  if (certificates != nullptr &&
      ::mount(certificates, "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
    return fail("bind /etc/ssl/certs");
  }
  ::execv(argv[first + 1], argv + first + 1);
  return fail("execv");
}
