// Tests of the file-system primitives against a scratch directory.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// Checks base's file primitives against a scratch TempDir: stat and lstat, read_file with its
// optional size limit, exclusive creation with write_all and fsync, fsync_directory,
// create_directories, the path text helpers and UniqueFd's ownership rules. Failures come back as
// results whose error message is the system's text for the errno, such as "No such file or
// directory". For an exceeded limit the message is the caller's own text. fd_open tells whether a
// descriptor is still open by asking fcntl for its flags, which fails once it is closed.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class FilesTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// lstat_path reports the link itself and stat_path its target, the five-byte file.
TEST_F(FilesTest, MetadataFollowsLinksOnlyWithStat) {
  test::write_text(dir_.file("target"), "12345");
  ASSERT_EQ(::symlink("target", dir_.file("link").c_str()), 0);
  auto l = base::lstat_path(dir_.file("link"));
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(S_ISLNK(l->st_mode));
  auto s = base::stat_path(dir_.file("link"));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(S_ISREG(s->st_mode));
  EXPECT_EQ(s->st_size, 5);
  // Both functions, taken by address, fail the same way on a missing path.
  for (auto* f : {&base::lstat_path, &base::stat_path}) {
    auto missing = (*f)(dir_.file("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
  }
}

TEST_F(FilesTest, ReadFile) {
  std::string big(200000, '\0');
  // 200000 bytes of a repeating pattern that includes NUL bytes, so the read must be byte-exact.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  test::write_text(dir_.file("big"), big);
  test::write_text(dir_.file("small"), "hello");
  test::write_text(dir_.file("empty"), "");
  ASSERT_EQ(::symlink("small", dir_.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0700), 0);

  // A limit of 0 reads without limit. A file larger than a nonzero limit fails with the caller's
  // message, while one exactly at it succeeds. Links are followed, and a directory fails with the
  // system's text.
  struct Case {
    std::string path;
    std::size_t limit;
    std::string content;  // expected when `error` is empty
    std::string error;
  } cases[] = {
      {dir_.file("small"), 0, "hello", ""},
      {dir_.file("small"), 5, "hello", ""},       // exactly at the limit
      {dir_.file("small"), 4, "", "too big"},     // one byte over
      {dir_.file("empty"), 1, "", ""},
      {dir_.file("big"), 0, big, ""},
      {dir_.file("big"), big.size(), big, ""},
      {dir_.file("big"), 70000, "", "too big"},
      {dir_.file("link"), 0, "hello", ""},
      {dir_.file("missing"), 0, "", "No such file or directory"},
      {dir_.file("sub"), 0, "", "Is a directory"},
  };
  for (const auto& c : cases) {
    // The third argument is the error message used when the limit is exceeded.
    auto r = base::read_file(c.path, c.limit, "too big");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.content) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " " << c.limit;
      EXPECT_EQ(r.error().message(), c.error) << c.path << " " << c.limit;
    }
  }
}

// Files whose size the kernel reports as 0 are still read to the end.
TEST_F(FilesTest, ReadFileDoesNotTrustReportedSize) {
  auto status = base::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // The reported size is 0, yet a 10-byte limit still fails, so the limit is checked against the
  // bytes actually read.
  auto limited = base::read_file("/proc/self/status", 10, "status too large");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message(), "status too large");
}

TEST_F(FilesTest, CreateExclusiveWriteAndSync) {
  const std::string path = dir_.file("new");
  // create_exclusive hands back a raw descriptor; UniqueFd owns it, and reset closes it before the
  // content is read back.
  auto fd = base::create_exclusive(path, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  base::UniqueFd owned(*fd);
  EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
  std::string data(300000, 'x');
  ASSERT_TRUE(base::write_all(owned.get(), data).ok());
  ASSERT_TRUE(base::fsync_fd(owned.get()).ok());
  owned.reset();
  EXPECT_EQ(test::read_text(path), data);
  auto st = base::stat_path(path);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_mode & 07777, 0600u);

  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dir_.file("dangling").c_str()), 0);
  // Exclusive creation fails on an existing file, on a dangling link whose target "nowhere" must
  // not appear, and under a missing parent directory.
  struct Case {
    std::string path;
    std::string error;
  } failures[] = {
      {path, "File exists"},
      {dir_.file("dangling"), "File exists"},  // never follows a planted link
      {dir_.file("no/such"), "No such file or directory"},
  };
  for (const auto& c : failures) {
    auto r = base::create_exclusive(c.path, 0600);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  EXPECT_FALSE(base::lstat_path(dir_.file("nowhere")).ok());

  // write_all on a read-only descriptor reports the text for EBADF, but writing nothing succeeds
  // even there.
  int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  base::UniqueFd ro(read_only);
  auto w = base::write_all(ro.get(), "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Bad file descriptor");
  EXPECT_TRUE(base::write_all(ro.get(), "").ok());
}

TEST_F(FilesTest, FsyncDirectory) {
  test::write_text(dir_.file("file"), "x");
  EXPECT_TRUE(base::fsync_directory(dir_.path()).ok());
  // fsync_directory fails with the system's text on a regular file and on a missing path.
  auto not_dir = base::fsync_directory(dir_.file("file"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "Not a directory");
  auto missing = base::fsync_directory(dir_.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(FilesTest, CreateDirectories) {
  test::write_text(dir_.file("file"), "x");
  ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", dir_.file("alias").c_str()), 0);
  // Creation succeeds when everything already exists, ignores trailing and repeated slashes,
  // follows a link to a directory and accepts "/". A file that must be passed through gives "Not a
  // directory", a file as the target gives "File exists", and an empty path fails.
  struct Case {
    std::string path;
    std::string error;
    std::string made;  // a directory that exists afterwards
  } cases[] = {
      {dir_.file("a/b/c"), "", dir_.file("a/b/c")},
      {dir_.file("a/b/c"), "", dir_.file("a/b/c")},  // again: already there
      {dir_.file("t/u/"), "", dir_.file("t/u")},
      {dir_.file("p//q"), "", dir_.file("p/q")},
      {dir_.file("alias/x"), "", dir_.file("real/x")},
      {dir_.path(), "", dir_.path()},
      {"/", "", "/"},
      {dir_.file("file/x"), "Not a directory", ""},
      {dir_.file("file"), "File exists", ""},
      {"", "No such file or directory", ""},
  };
  for (const auto& c : cases) {
    auto r = base::create_directories(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      auto st = base::stat_path(c.made);
      ASSERT_TRUE(st.ok()) << c.made;
      EXPECT_TRUE(S_ISDIR(st->st_mode)) << c.made;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(PathText, ParentAndJoin) {
  struct Parent {
    const char* path;
    const char* parent;
  } parents[] = {
      {"/a/b", "/a"}, {"/a", "/"},  {"a", ""},     {"a/b", "a"},   {"/a/b/", "/a"},
      {"/a//b", "/a"}, {"//a", "/"}, {"/", ""},    {"", ""},       {"a/b//", "a"},
  };
  // parent_path ignores trailing and repeated slashes; a bare name, "/" and "" have the empty
  // parent, while "/a" and "//a" have "/".
  for (const auto& c : parents) EXPECT_EQ(base::parent_path(c.path), c.parent) << c.path;

  struct Join {
    const char* dir;
    const char* name;
    const char* joined;
  } joins[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/a//", "//b", "/a/b"},
      {"/", "b", "/b"},    {"a", "b/c", "a/b/c"}, {"", "b", "b"},
  };
  // join_path puts exactly one slash between its parts, whatever slashes they bring; an empty
  // directory gives the name alone.
  for (const auto& c : joins) EXPECT_EQ(base::join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// Moving leaves the source empty, and move assignment closes what the target held. release gives
// up ownership without closing, and reset takes it back, so leaving the block closes fds[1].
TEST(UniqueFd, ClosesExactlyWhatItOwns) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    base::UniqueFd a(fds[0]);
    base::UniqueFd b(fds[1]);
    base::UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    moved = std::move(b);  // closes the read end it held
    EXPECT_FALSE(fd_open(fds[0]));
    EXPECT_TRUE(fd_open(fds[1]));
    int raw = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(fd_open(raw));
    moved.reset(raw);
  }
  EXPECT_FALSE(fd_open(fds[1]));
}

}  // namespace
