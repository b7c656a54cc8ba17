// Tests of the DNS guard: the rules it asks `ip` for, read back from a table,
// and (as root) those rules set by the real `ip` in a private network
// namespace, where a socket of the resolver's user must be refused on the
// DNS ports while root's and the gateway's stay open, and removal leaves
// nothing. The namespace goes with the test's thread.
#include "engine/dns_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/linux_dns.h"
#include "support/tun_device.h"

namespace {

namespace guard = engine::dns_guard;

TEST(DnsGuardRules, RefuseOnlyTheResolversDnsPortsAndLetTheGatewayThroughTheTunsSubnet) {
  const std::vector<std::vector<std::string>> rules = guard::hold_rules(991);
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules.front(), (std::vector<std::string>{"-4", "rule", "add", "pref", "32761", "uidrange", "991-991",
                                                     "ipproto", "17", "dport", "53", "prohibit", "protocol",
                                                     "155"}));
  std::vector<std::string> seen;
  for (const auto& rule : rules) seen.push_back(rule[0] + " " + rule[8] + " " + rule[10]);
  EXPECT_EQ(seen, (std::vector<std::string>{"-4 17 53", "-4 17 853", "-4 6 53", "-4 6 853", "-6 17 53",
                                            "-6 17 853", "-6 6 53", "-6 6 853"}));
  // Only a route as specific as the TUN's /30 leads the gateway's packets
  // on; a /29 or wider (the default route, an uplink's 172.16/12) does not.
  EXPECT_EQ(guard::gateway_rule(991, "172.19.0.2", 30),
            (std::vector<std::string>{"-4", "rule", "add", "pref", "32760", "to", "172.19.0.2/32", "uidrange",
                                      "991-991", "lookup", "main", "suppress_prefixlength", "29", "protocol",
                                      "155"}));
}

TEST(DnsGuardRules, TunPrefixOfARenderedConfiguration) {
  struct Case {
    const char* configuration;
    const char* expected;  // the prefix, or the error
  };
  const Case cases[] = {
      {R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})", "30"},
      {R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":["fd00::1/126","10.0.0.1/24"]}]})", "24"},
      {R"({"inbounds":[{"type":"tun","address":["fd00::1/126"]}]})", "TUN inbound has no IPv4 address"},
      {R"({"inbounds":[{"type":"tun","address":"172.19.0.1/30"}]})", "TUN inbound has no IPv4 address"},
      {R"({"inbounds":[{"type":"tun","address":["172.19.0.1/x"]}]})", "TUN inbound has no IPv4 address"},
      {R"({"inbounds":[]})", "TUN inbound has no IPv4 address"},
  };
  for (const Case& c : cases) {
    base::Result<base::json::Value> document = base::json::parse(c.configuration);
    ASSERT_TRUE(document.ok()) << c.configuration;
    base::Result<unsigned> prefix = guard::tun_prefix(*document);
    EXPECT_EQ(prefix.ok() ? std::to_string(*prefix) : prefix.error().message(), c.expected) << c.configuration;
  }
}

// Runs `work` on a thread of its own in a fresh network namespace with the
// loopback device up; `ip` started from there acts on that namespace.
void in_private_network(const std::function<void()>& work) {
  std::thread([&]() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << base::last_system_error().message();
    ASSERT_TRUE(engine::linux_dns::command("ip", {"link", "set", "lo", "up"}).ok());
    work();
  }).join();
}

// What connecting a UDP socket of user `uid` to `address`:`port` gives: 0 or
// the errno. The route decision (and so the guard's rule) is made here.
int connect_as(uid_t uid, const char* address, int port) {
  const uid_t old = static_cast<uid_t>(::setfsuid(uid));
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ::setfsuid(old);
  if (!fd.valid()) return errno;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
}

TEST(DnsGuardRules, TheKernelRefusesTheResolverAndNothingElseUntilRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kResolver = 64991;
  in_private_network([&]() {
    auto ip = [](const std::vector<std::string>& args) {
      base::Result<std::string> done = engine::linux_dns::command("ip", args);
      ASSERT_TRUE(done.ok()) << done.error().message();
    };
    // The uplink (a TUN device plays it): a default route; then the TUN's
    // subnet, as a TUN's address brings it.
    base::Result<test::TunDevice> uplink = test::TunDevice::create("uplink0");
    ASSERT_TRUE(uplink.ok()) << uplink.error().message();
    ip({"link", "set", "uplink0", "up"});
    ip({"address", "add", "10.66.0.2/16", "dev", "uplink0"});
    ip({"route", "add", "default", "via", "10.66.0.1"});
    ASSERT_EQ(connect_as(kResolver, "10.66.0.53", 53), 0);

    ASSERT_TRUE(guard::hold(kResolver).ok());
    ASSERT_TRUE(guard::hold(kResolver).ok());  // again: nothing added twice
    ASSERT_TRUE(guard::allow_gateway(kResolver, "172.19.0.2", 30).ok());
    ASSERT_TRUE(guard::allow_gateway(kResolver, "172.19.0.2", 30).ok());
    EXPECT_EQ(*guard::count(), 9u);

    struct Case {
      uid_t uid;
      const char* address;
      int port;
      int expected;
    };
    const Case without_tun[] = {
        {kResolver, "10.66.0.53", 53, EACCES},
        {kResolver, "10.66.0.53", 853, EACCES},
        {kResolver, "172.19.0.2", 53, EACCES},  // the default route is no way to the gateway
        {kResolver, "10.66.0.53", 443, 0},
        {0, "10.66.0.53", 53, 0},               // the core's own lookups
        {kResolver + 1, "10.66.0.53", 53, 0},
    };
    for (const Case& c : without_tun) {
      EXPECT_EQ(connect_as(c.uid, c.address, c.port), c.expected) << c.uid << " " << c.address << ":" << c.port;
    }
    // An uplink network wide enough to hold the gateway is no way either.
    ip({"address", "add", "172.16.0.2/12", "dev", "uplink0"});
    EXPECT_EQ(connect_as(kResolver, "172.19.0.2", 53), EACCES);
    base::Result<test::TunDevice> tun = test::TunDevice::create("tun0");
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    ip({"link", "set", "tun0", "up"});
    ip({"address", "add", "172.19.0.1/30", "dev", "tun0"});
    EXPECT_EQ(connect_as(kResolver, "172.19.0.2", 53), 0);
    EXPECT_EQ(connect_as(kResolver, "10.66.0.53", 53), EACCES);

    ASSERT_TRUE(guard::remove().ok());
    EXPECT_EQ(*guard::count(), 0u);
    EXPECT_EQ(connect_as(kResolver, "10.66.0.53", 53), 0);
  });
}

}  // namespace
