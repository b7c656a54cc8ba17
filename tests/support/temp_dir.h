// Scratch directories for tests, removed with everything inside on scope
// exit, and the paths of the programs the build produced.
#pragma once

#include <string>
#include <string_view>

namespace test {

class TempDir {
 public:
  // Creates a fresh directory under /tmp (mode 0700).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Removes a file or a directory tree; ignores errors.
void remove_tree(const std::string& path);
// Writes `content` to `path` with `mode`, replacing it; aborts the test on failure.
void write_text(const std::string& path, std::string_view content, unsigned mode = 0600);
// The whole file, or "" when it cannot be read.
std::string read_text(const std::string& path);

// Absolute path of a program in the build directory
// ("brumaldoxen-proxy-helper", "stand_in_sing_box").
std::string built_program(std::string_view name);

}  // namespace test
