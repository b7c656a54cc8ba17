// Private state storage: directory ownership and modes, start-up cleanup,
// atomic private JSON files, the desired-enabled marker, secrets and groups.
#include "host/storage.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace host {
namespace {

// Returns the names in `dir` other than "." and "..", or an empty set when it cannot be opened.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(listing);
  return names;
}

// lstat reports a link as itself rather than its target. A failure records a test error and
// returns a zeroed struct.
struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A group other than root for ownership tests; none is created.
std::optional<gid_t> nogroup() {
  // Returns nothing when the system has no "nogroup", so tests needing it skip.
  const group* entry = ::getgrnam("nogroup");
  if (entry == nullptr) return std::nullopt;
  return entry->gr_gid;
}

// A non-root uid used only to give files a foreign owner.
constexpr uid_t kTestUid = 65534;

class StorageTest : public ::testing::Test {
 protected:
  Config runtime_config(const std::string& directory, const std::string& group) const {
    Config config;
    config.runtime_directory = directory;
    config.socket_group = group;
    return config;
  }

  test::TempDir dir_;
};

// Links and plain files are refused before any change, a missing path returns its errno message,
// and an unknown socket group is refused even for a real directory.
TEST_F(StorageTest, RuntimeDirectoryMustBeReal) {
  ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("link").c_str()), 0);
  test::write_text(dir_.file("file"), "");
  struct Case {
    const char* name;
    const char* group;
    const char* error;
  };
  const Case cases[] = {
      {"link", "root", "runtime directory must be a real directory"},
      {"file", "root", "runtime directory must be a real directory"},
      {"absent", "root", "No such file or directory"},
      {"real", "no-such-group-for-tests", "configured helper socket group does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = secure_runtime_directory(runtime_config(dir_.file(c.name), c.group));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
  }
  // The link's target is left as it was.
  EXPECT_EQ(stat_of(dir_.file("real")).st_mode & 07777, 0755u);
}

// Whatever the starting owner, group and 0777 mode, the directory ends as root with the socket
// group and mode 0750.
TEST_F(StorageTest, RuntimeDirectoryGetsRootSocketGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto group = nogroup();
  if (!group) GTEST_SKIP() << "no group nogroup";
  const std::string runtime = dir_.file("run");
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"root with group root", 0, 0},
      {"foreign owner", kTestUid, *group},
      {"already right", 0, *group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::remove_tree(runtime);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0777), 0);
    ASSERT_EQ(::chown(runtime.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    const auto status = secure_runtime_directory(runtime_config(runtime, "nogroup"));
    ASSERT_TRUE(status.ok()) << status.error().message();
    const struct stat info = stat_of(runtime);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, *group);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
  }
}

TEST_F(StorageTest, PrivateDirectoryMustBeReal) {
  ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("link").c_str()), 0);
  // A symbolic link is refused even when it points to a real directory.
  EXPECT_EQ(secure_private_directory(dir_.file("link")).error().message(),
            "state directory must be a real directory");
  EXPECT_EQ(secure_private_directory(dir_.file("absent")).error().message(),
            "No such file or directory");
  EXPECT_EQ(stat_of(dir_.file("real")).st_mode & 07777, 0755u);
}

// The state directory is root's alone or it is refused, whatever part of
// its tree a user owns or could write; a refused tree is left as it was,
// never adopted.
TEST_F(StorageTest, StateDirectoryIsRefusedUnlessOnlyRootCouldHaveWrittenIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto group = nogroup();
  if (!group) GTEST_SKIP() << "no group nogroup";
  const std::string state = dir_.file("state");
  struct Case {
    const char* name;
    const char* path;  // the part changed, relative to the state directory ("" itself)
    enum { kNone, kOwner, kMode, kLink } change;
    mode_t mode;         // with kMode
    const char* error;   // after "refusing stateDirectory {state}: {state}{path}"; "" accepted
  };
  const Case cases[] = {
      {"all root's, group kept", "", Case::kNone, 0, ""},
      {"root's with a mode to narrow", "", Case::kMode, 0755, ""},
      {"owned by a user", "", Case::kOwner, 0, " is not owned by root"},
      {"writable by its group", "", Case::kMode, 0770, " is writable by group or others"},
      {"sticky and open to all", "", Case::kMode, 01777, " is writable by group or others"},
      {"a directory inside owned by a user", "/runtime-update", Case::kOwner, 0,
       " is not owned by root"},
      {"a directory inside writable by others", "/runtime-update/backup", Case::kMode, 0707,
       " is writable by group or others"},
      {"a nested file owned by a user", "/runtime-update/backup/sing-box", Case::kOwner, 0,
       " is not owned by root"},
      {"a file writable by its group", "/proxy-enabled", Case::kMode, 0620,
       " is writable by group or others"},
      {"a symbolic link inside", "/runtime-update/backup/brumaldoxen-proxy-helper", Case::kLink,
       0, " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::remove_tree(state);
    for (const char* directory : {"", "/runtime-update", "/runtime-update/backup"}) {
      ASSERT_EQ(::mkdir((state + directory).c_str(), 0700), 0);
    }
    // The state directory's group is set to nogroup and expected to be kept, whether the tree is
    // accepted or refused.
    ASSERT_EQ(::chown(state.c_str(), 0, *group), 0);
    test::write_text(state + "/proxy-enabled", "enabled\n");
    test::write_text(state + "/runtime-update/backup/sing-box", "core", 0700);
    test::write_text(state + "/runtime-update/backup/brumaldoxen-proxy-helper", "helper", 0700);
    const std::string changed = state + c.path;
    switch (c.change) {
      case Case::kNone: break;
      case Case::kOwner: ASSERT_EQ(::chown(changed.c_str(), kTestUid, *group), 0); break;
      case Case::kMode: ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0); break;
      case Case::kLink:
        ASSERT_EQ(::unlink(changed.c_str()), 0);
        // Only the link itself matters: it is detected by its file type, whatever its target.
        ASSERT_EQ(::symlink("/bin/sh", changed.c_str()), 0);
        break;
    }
    const struct stat before = stat_of(state);
    const auto status = secure_private_directory(state);
    const struct stat after = stat_of(state);
    EXPECT_EQ(after.st_gid, *group);
    // On acceptance, the directory is left owned by root with mode 0700. A 0755 mode is accepted
    // because only group or other write bits are refused, and it is then narrowed.
    if (*c.error == '\0') {
      EXPECT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(after.st_uid, 0u);
      EXPECT_EQ(after.st_mode & 07777, 0700u);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "refusing stateDirectory " + state + ": " + changed + c.error);
    // On refusal, the directory's owner and mode are unchanged, and the changed entry keeps its
    // foreign owner, proving nothing was taken over.
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(stat_of(changed).st_uid, c.change == Case::kOwner ? kTestUid : 0u);
  }
}

// Missing parents a and b are created too. An existing 0755 directory is narrowed back to 0700 on
// a second call.
TEST_F(StorageTest, PrivateDirCreatesAndRestricts) {
  const std::string nested = dir_.file("a/b/c");
  ASSERT_TRUE(private_dir(nested).ok());
  EXPECT_EQ(stat_of(nested).st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
  ASSERT_TRUE(private_dir(nested).ok());
  EXPECT_EQ(stat_of(nested).st_mode & 07777, 0700u);

  ASSERT_EQ(::symlink(nested.c_str(), dir_.file("link").c_str()), 0);
  EXPECT_EQ(private_dir(dir_.file("link")).error().message(),
            "runtime update directory is not a regular directory");
  test::write_text(dir_.file("file"), "");
  // A regular file at the path gives EEXIST's message.
  EXPECT_EQ(private_dir(dir_.file("file")).error().message(), "File exists");
}

// Only regular files named exactly sing-box.json, or starting with "sing-box.json.pending-" (even
// an empty or non-UTF-8 suffix), are removed. Directories and links with such names stay, and the
// link target is untouched.
TEST_F(StorageTest, RemoveStaleRuntimeFiles) {
  const std::string runtime = dir_.file("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  struct Entry {
    const char* name;
    enum { kFile, kDirectory, kLink } kind;
    bool removed;
  };
  const Entry table[] = {
      {"sing-box.json", Entry::kFile, true},
      {"sing-box.json.pending-a", Entry::kFile, true},
      {"sing-box.json.pending-", Entry::kFile, true},
      {"sing-box.json.pending-1234", Entry::kFile, true},
      {"sing-box.json.pending-\xFF", Entry::kFile, true},
      {"sing-box.jsonx", Entry::kFile, false},
      {"sing-box.json.pendin", Entry::kFile, false},
      {"Sing-box.json", Entry::kFile, false},
      {"helper.sock", Entry::kFile, false},
      {"sing-box.json.pending-dir", Entry::kDirectory, false},
      {"sing-box.json.pending-link", Entry::kLink, false},
  };
  test::write_text(dir_.file("target"), "keep");
  for (const Entry& entry : table) {
    const std::string path = runtime + "/" + entry.name;
    switch (entry.kind) {
      case Entry::kFile: test::write_text(path, "{}"); break;
      case Entry::kDirectory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Entry::kLink: ASSERT_EQ(::symlink(dir_.file("target").c_str(), path.c_str()), 0); break;
    }
  }
  ASSERT_TRUE(remove_stale_runtime_files(runtime).ok());
  const auto left = entries(runtime);
  for (const Entry& entry : table) {
    EXPECT_EQ(left.count(entry.name) == 0, entry.removed) << entry.name;
  }
  EXPECT_EQ(test::read_text(dir_.file("target")), "keep");

  // A directory with the configuration's own name stays too.
  const std::string other = dir_.file("run2");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((other + "/sing-box.json").c_str(), 0700), 0);
  ASSERT_TRUE(remove_stale_runtime_files(other).ok());
  EXPECT_EQ(entries(other), std::set<std::string>{"sing-box.json"});

  EXPECT_EQ(remove_stale_runtime_files(dir_.file("absent")).error().message(),
            "No such file or directory");
}

// On a parse failure, records a test error and returns a default value so the test can continue.
base::json::Value json_of(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok());
  return value.ok() ? std::move(value).value() : base::json::Value();
}

// Missing parents are created. The file is written compactly with sorted keys and mode 0600, and a
// rewrite replaces it without leaving temporary files.
TEST_F(StorageTest, PersistPrivateJsonWritesCompactSortedPrivateFile) {
  const std::string target = dir_.file("new/dir/signed-bootstrap.json");
  ASSERT_TRUE(persist_private_json(target, json_of(R"({"b": 1, "a": [true, "x"]})")).ok());
  EXPECT_EQ(test::read_text(target), R"({"a":[true,"x"],"b":1})");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);

  ASSERT_TRUE(persist_private_json(target, json_of(R"({"c":null})")).ok());
  EXPECT_EQ(test::read_text(target), R"({"c":null})");
  EXPECT_EQ(entries(dir_.file("new/dir")), std::set<std::string>{"signed-bootstrap.json"});
}

TEST_F(StorageTest, PersistPrivateJsonFailuresLeaveTheTarget) {
  // A target that is a directory: the rename fails, the directory and its
  // content stay, the temporary is gone.
  const std::string as_directory = dir_.file("state/pending-bootstrap.json");
  ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(as_directory.c_str(), 0700), 0);
  test::write_text(as_directory + "/inside", "old");
  const auto value = json_of(R"({"new":true})");
  EXPECT_EQ(persist_private_json(as_directory, value).error().message(), "Is a directory");
  EXPECT_EQ(test::read_text(as_directory + "/inside"), "old");
  // Only the directory remains, so the temporary written before the failed rename was removed.
  EXPECT_EQ(entries(dir_.file("state")), std::set<std::string>{"pending-bootstrap.json"});

  // A parent that is a file.
  test::write_text(dir_.file("plain"), "old");
  // A regular file where a parent directory should be gives EEXIST's message, and the file keeps
  // its content.
  EXPECT_EQ(persist_private_json(dir_.file("plain/x.json"), value).error().message(),
            "File exists");
  EXPECT_EQ(test::read_text(dir_.file("plain")), "old");

  struct Case {
    const char* target;
    const char* error;
  };
  // The root path, an empty path and a bare file name each lack a parent directory to write into.
  const Case no_parent[] = {{"/", "cache file has no parent"},
                            {"", "cache file has no parent"},
                            {"bare.json", "cache file has no parent"}};
  for (const Case& c : no_parent) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(persist_private_json(c.target, value).error().message(), c.error);
  }
}

struct MarkerCase {
  const char* name;
  enum { kAbsent, kFile, kDirectory, kLink } kind;
  std::string content;
  bool enabled;
  const char* error;  // "" on success
};

// Surrounding white space, including Unicode spaces, is trimmed, and only the exact word "enabled"
// turns the proxy on. An absent marker means off without an error, while invalid UTF-8, a
// directory or a link is an error.
TEST_F(StorageTest, DesiredEnabledMarker) {
  const MarkerCase cases[] = {
      {"absent", MarkerCase::kAbsent, "", false, ""},
      {"written by the engine", MarkerCase::kFile, "enabled\n", true, ""},
      {"surrounded by white space", MarkerCase::kFile, "\n  \n\t enabled \r\n\n", true, ""},
      {"unicode white space", MarkerCase::kFile, "\xC2\xA0" "enabled\xE3\x80\x80", true, ""},
      {"capital E", MarkerCase::kFile, "Enabled\n", false, ""},
      {"more on the line", MarkerCase::kFile, "enabled yes\n", false, ""},
      {"empty", MarkerCase::kFile, "", false, ""},
      {"disabled", MarkerCase::kFile, "disabled", false, ""},
      {"invalid UTF-8", MarkerCase::kFile, "enabled\xFF", false,
       "Invalid or incomplete multibyte or wide character"},
      {"directory", MarkerCase::kDirectory, "", false,
       "proxy enabled marker must be a regular file"},
      {"link to an enabled file", MarkerCase::kLink, "", false,
       "proxy enabled marker must be a regular file"},
  };
  // The link's target really says "enabled", so refusing it proves the link is not followed.
  test::write_text(dir_.file("elsewhere"), "enabled\n");
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = dir_.file("state");
    // Each case starts from a fresh state directory.
    test::remove_tree(state);
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    const std::string marker = state + "/proxy-enabled";
    switch (c.kind) {
      case MarkerCase::kAbsent: break;
      case MarkerCase::kFile: test::write_text(marker, c.content); break;
      case MarkerCase::kDirectory: ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); break;
      case MarkerCase::kLink:
        ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), marker.c_str()), 0);
        break;
    }
    const auto enabled = desired_enabled_from_disk(state);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(enabled.ok()) << enabled.error().message();
      EXPECT_EQ(*enabled, c.enabled);
    } else {
      ASSERT_FALSE(enabled.ok());
      EXPECT_EQ(enabled.error().message(), c.error);
    }
  }
}

// A marker left empty by a write that ran out of space must not pass for
// one that was written: the next start would read the proxy as off.
TEST_F(StorageTest, WritingTheMarkerCompletesOneLeftEmpty) {
  const std::string state = dir_.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  test::write_text(state + "/proxy-enabled", "");
  // An existing empty marker must be written in full, not kept because a file is already there.
  ASSERT_TRUE(write_desired_enabled(state).ok());
  EXPECT_EQ(test::read_text(state + "/proxy-enabled"), "enabled\n");
  const auto enabled = desired_enabled_from_disk(state);
  ASSERT_TRUE(enabled.ok());
  EXPECT_TRUE(*enabled);
}

TEST(StorageSecretTest, RandomSecretShape) {
  auto first = random_secret();
  auto second = random_secret();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The secret is 64 lowercase hexadecimal characters, and two calls give different values.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);
  // unix_time is only checked to be positive.
  EXPECT_GT(unix_time(), 0u);
}

TEST(StorageGroupTest, GroupLookup) {
  auto root = group_id("root");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(*root, 0u);
  EXPECT_EQ(group_id("no-such-group-for-tests").error().message(),
            "configured helper socket group does not exist");
  // An empty name is treated like an unknown group.
  EXPECT_EQ(group_id("").error().message(), "configured helper socket group does not exist");
  // The std::string keeps all 5 bytes, so the embedded NUL reaches group_id instead of ending the
  // name at "ro".
  EXPECT_EQ(group_id(std::string("ro\0ot", 5)).error().message(),
            "group name contains a NUL byte");
}

}  // namespace
}  // namespace host
