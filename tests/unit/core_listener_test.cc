// The proof that the controller's listener is the daemon's own core: what
// each kind of listener yields, and the owner event once per core start.
#include "engine/core_listener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

std::string show(const base::Status& status) {
  return status.ok() ? "ok" : status.error().message();
}

class CoreListenerTest : public ::testing::Test {
 protected:
  std::vector<std::string> events() const { return test::log_events(logger_.path()); }
  std::string owner_event(pid_t pid) const {
    return "component=engine controller listener is not the core: address=" +
           fake_.address().to_string() + " uid=" + std::to_string(::geteuid()) +
           " pid=" + std::to_string(pid);
  }

  test::TempDir dir_;
  host::RotatingLogger logger_{dir_.file("helper.log"), 1 << 20, 3};
  test::FakeController fake_;  // listens in this process
  CoreListener core_{logger_};
};

TEST_F(CoreListenerTest, OnlyTheCoresOwnListenerIsProved) {
  const std::string refused = base::system_error(ECONNREFUSED).message();
  const std::string free_port = "127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto nothing = host::SocketAddress::parse(free_port);
  ASSERT_TRUE(nothing.ok());

  EXPECT_EQ(show(core_.prove(fake_.address())), refused) << "no core started yet";
  core_.core_started(::getpid(), fake_.address());
  EXPECT_EQ(show(core_.prove(fake_.address())), "ok");
  EXPECT_EQ(show(core_.prove(*nothing)), refused) << "nothing listens";
  core_.core_ended();
  EXPECT_EQ(show(core_.prove(fake_.address())), refused) << "the core ended";

  // A core that has exited, not reaped yet: its pid is not reused, but it
  // holds nothing any more.
  pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  ASSERT_GT(exited, 0);
  core_.core_started(exited, fake_.address());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(show(core_.prove(fake_.address())), refused);
  ASSERT_EQ(::waitpid(exited, nullptr, 0), exited);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CoreListenerTest, AStrangersListenerIsNamedOncePerCoreStart) {
  // The core is taken to be our parent: the listener of this process is a
  // stranger to it.
  core_.core_started(::getppid(), fake_.address());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  }
  EXPECT_EQ(events(), std::vector<std::string>{owner_event(::getpid())});
  core_.core_started(::getppid(), fake_.address());
  EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  EXPECT_EQ(events(), (std::vector<std::string>{owner_event(::getpid()), owner_event(::getpid())}));
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace engine
