// Scratch directories and small file helpers for tests.
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

TempDir::TempDir() {
  // mkdtemp fills in the six X in place, so the pattern must be a writable buffer, and it is
  // copied into path_ before it goes out of scope.
  char pattern[] = "/tmp/helper-test-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // Aborts the whole test binary, since a TempDir without a directory has no use.
    std::abort();
  }
  path_ = made;
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // Make every directory writable first so a test that removed permissions
  // cannot leave its tree behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinked directories are left alone, so a target outside the tree keeps its mode.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

void write_text(const std::string& path, std::string_view content, unsigned mode) {
  std::error_code ignored;
  // Removing first means a read-only file or a symlink at `path` is replaced rather than opened.
  std::filesystem::remove(path, ignored);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failing ASSERT returns only from write_text; the calling test goes on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string built_program(std::string_view name) {
  return std::string(HELPER_BINARY_DIR) + "/" + std::string(name);
}

}  // namespace test
