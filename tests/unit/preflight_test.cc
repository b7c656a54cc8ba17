// The deployment preflight's parts: the probe configuration made from a
// rendered one, the scratch configuration and its directory, and the probe
// through a stand-in core's mixed inbound with the real curl over real TLS
// to the loopback test server.
#include "deployment/preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "host/socket_address.h"
#include "support/core_env.h"
#include "support/counting_listener.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/port_squatter.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace client_update = deployment::client_update;

// Parses JSON used as test input. A malformed text fails the current test without stopping it and
// yields a default Value, so the caller still runs and shows its own mismatch.
base::json::Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : base::json::Value();
}

// Returns the probe configuration as written JSON, or "error: " plus the message, so one string
// comparison checks both outcomes. The case tables rely on the defaults of port 4321 and tag
// "company-proxy".
std::string probe_text(std::string_view rendered, std::uint16_t port = 4321,
                       std::string_view tag = "company-proxy") {
  auto probe = client_update::probe_configuration(parse(rendered), port, tag);
  return probe.ok() ? base::json::write(*probe) : "error: " + probe.error().message();
}

TEST(ProbeConfiguration, ServesOneMixedInboundRoutedToTheManagedNode) {
  const std::string rendered =
      R"({"dns":{"final":"remote","rules":[{"domain":["a"]}],"servers":[{"server":"1.1.1.1","tag":"direct-dns","type":"udp"}]},)"
      R"("experimental":{"cache_file":{"path":"/w/cache.db"},"clash_api":{"secret":"s"},"other":1},)"
      R"("inbounds":[{"type":"tun","tag":"tun-in"},{"type":"socks"}],"log":{"level":"warn"},)"
      R"("outbounds":[{"tag":"company-proxy","type":"hysteria2"}],)"
      R"("route":{"auto_detect_interface":true,"final":"direct","rule_set":[{"tag":"x"}],"rules":[{"ip_cidr":["10.0.0.0/8"]}]}})";
  EXPECT_EQ(
      probe_text(rendered, 4321, "company-proxy"),
      R"({"dns":{"final":"direct-dns","rules":[],"servers":[{"server":"1.1.1.1","tag":"direct-dns","type":"udp"}]},)"
      R"("experimental":{"other":1},)"
      R"("inbounds":[{"listen":"127.0.0.1","listen_port":4321,"tag":"tavrel-update-probe","type":"mixed"}],)"
      R"("log":{"level":"warn"},"outbounds":[{"tag":"company-proxy","type":"hysteria2"}],)"
      R"("route":{"auto_detect_interface":true,"final":"company-proxy","rules":[]}})");
}

// A route that is absent or not an object becomes a new object holding only final and empty rules.
// experimental and dns of another kind pass through untouched, and absent ones are not added.
TEST(ProbeConfiguration, SectionsOfOtherShapes) {
  struct Case {
    const char* name;
    const char* rendered;
    const char* probe;
  };
  const Case cases[] = {
      {"no route, dns or experimental", R"({})",
       R"({"inbounds":[{"listen":"127.0.0.1","listen_port":4321,"tag":"tavrel-update-probe","type":"mixed"}],"route":{"final":"company-proxy","rules":[]}})"},
      {"route and experimental of another kind", R"({"experimental":[1],"route":"direct"})",
       R"({"experimental":[1],"inbounds":[{"listen":"127.0.0.1","listen_port":4321,"tag":"tavrel-update-probe","type":"mixed"}],"route":{"final":"company-proxy","rules":[]}})"},
      {"dns of another kind", R"({"dns":null,"route":{}})",
       R"({"dns":null,"inbounds":[{"listen":"127.0.0.1","listen_port":4321,"tag":"tavrel-update-probe","type":"mixed"}],"route":{"final":"company-proxy","rules":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_text(c.rendered), c.probe);
  }
  // "[]" parses, so this message comes from probe_configuration rejecting a top-level value that
  // is not an object.
  EXPECT_EQ(probe_text("[]"), "error: probe configuration is not a JSON object");
}

// The first server that is not fakeip, has no detour and names an IP
// address decides the final DNS choice; the search ends there.
TEST(ProbeConfiguration, DnsFinalChoice) {
  struct Case {
    const char* name;
    const char* servers;
    const char* final_choice;  // nullptr: `final` stays as it was
  };
  const Case cases[] = {
      {"fakeip first, address second",
       R"([{"type":"fakeip","tag":"fake","server":"198.18.0.1"},{"type":"udp","tag":"second","server":"8.8.8.8"}])",
       "second"},
      {"host name skipped",
       R"([{"type":"https","tag":"named","server":"dns.example"},{"type":"udp","tag":"addressed","server":"9.9.9.9"}])",
       "addressed"},
      {"detour skipped",
       R"([{"type":"udp","tag":"via","server":"1.1.1.1","detour":"company-proxy"},{"tag":"plain","server":"1.0.0.1"}])",
       "plain"},
      {"IPv6 address", R"([{"type":"tls","tag":"v6","server":"2606:4700::1111"}])", "v6"},
      {"bracketed IPv6 is no address", R"([{"tag":"v6","server":"[::1]"}])", nullptr},
      {"address with port is no address", R"([{"tag":"p","server":"1.1.1.1:53"}])", nullptr},
      {"leading zero is no address", R"([{"tag":"z","server":"01.1.1.1"}])", nullptr},
      {"server not text", R"([{"tag":"n","server":1}])", nullptr},
      {"not an object skipped", R"([7,{"tag":"after","server":"1.1.1.1"}])", "after"},
      {"deciding server without a tag text stops the search",
       R"([{"tag":5,"server":"1.1.1.1"},{"tag":"later","server":"8.8.8.8"}])", nullptr},
      {"deciding server without a tag", R"([{"server":"1.1.1.1"},{"tag":"later","server":"8.8.8.8"}])",
       nullptr},
      {"no candidate", R"([{"type":"fakeip","tag":"fake","server":"198.18.0.1"}])", nullptr},
      {"servers not an array", R"({"tag":"x","server":"1.1.1.1"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from final "before" and a non-empty rules array. A case that decides
    // nothing therefore still reads "before", while rules must come out empty in every case.
    const std::string rendered =
        std::string(R"({"dns":{"final":"before","rules":[1],"servers":)") + c.servers + "}}";
    auto probe = client_update::probe_configuration(parse(rendered), 1, "m");
    ASSERT_TRUE(probe.ok());
    const base::json::Object& dns = probe->as_object().at("dns").as_object();
    EXPECT_EQ(base::json::write(dns.at("rules")), "[]");
    // The servers array is compared whole, so choosing the final server never edits or reorders
    // it.
    EXPECT_EQ(base::json::write(dns.at("servers")), base::json::write(parse(c.servers)));
    // For example, "fakeip first, address second" skips the fakeip entry although its server is an
    // address, and picks "second".
    EXPECT_EQ(std::string(dns.at("final").as_string()), c.final_choice ? c.final_choice : "before");
  }
}

// create makes a directory under TMPDIR, or /tmp when TMPDIR is unset or empty, named by a fixed
// prefix plus 64 lowercase hex digits, with mode 0700. Every path in the host configuration points
// into it. Destroying the owner removes the directory with everything later put in it.
TEST(ConfigForVerification, ScratchConfigurationInItsOwnPrivateDirectory) {
  std::string w;
  {
    auto scratch = client_update::ConfigForVerification::create("/keys/signing.pem", "/opt/sing-box");
    ASSERT_TRUE(scratch.ok()) << scratch.error().message();
    w = scratch->directory();
    const char* tmp = std::getenv("TMPDIR");
    const std::string temp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Only '.' and '+' in the temp path are escaped, so a TMPDIR containing other regex characters
    // would not match literally here.
    EXPECT_TRUE(std::regex_match(w, std::regex(std::regex_replace(temp, std::regex(R"([.+])"), R"(\$&)") +
                                               "/tavrel-deployment-[0-9a-f]{64}")))
        << w;
    auto info = base::lstat_path(w);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(S_ISDIR(info->st_mode));
    // Masking with 07777 rather than 0777 also requires the setuid, setgid and sticky bits to be
    // clear.
    EXPECT_EQ(info->st_mode & 07777, 0700u);

    const host::Config& config = scratch->config();
    EXPECT_EQ(config.socket_path, w + "/helper.sock");
    EXPECT_EQ(config.socket_group, "sudo");
    EXPECT_EQ(config.sing_box_path, "/opt/sing-box");
    EXPECT_EQ(config.signing_public_key_file, "/keys/signing.pem");
    EXPECT_EQ(config.runtime_directory, w);
    EXPECT_EQ(config.state_directory, w);
    EXPECT_EQ(config.metrics_listen_address, "127.0.0.1:17446");
    EXPECT_EQ(config.log_file, w + "/checker.log");
    EXPECT_EQ(config.max_log_bytes, 10485760u);
    EXPECT_EQ(config.max_log_files, 3u);
    EXPECT_FALSE(config.block_other_vpns);

    // Moving hands the directory on; the moved-from object removes nothing.
    client_update::ConfigForVerification moved = std::move(scratch).value();
    // A file and a nested directory are added after the move, so the check after the scope proves
    // that `moved` removes the whole tree.
    test::write_text(w + "/candidate.json", "{}");
    ASSERT_EQ(::mkdir((w + "/nested").c_str(), 0700), 0);
  }
  EXPECT_FALSE(base::lstat_path(w).ok()) << w << " remains";
}

using test::CountingListener;
using test::ScopedEnv;

// ProbeServerTest supplies server_, the loopback HTTPS server whose request counts each test
// reads. Each probe gets the built core program, kRendered, the tag "company-proxy", a URL on
// server_ and dir_ as working directory.
class ProbeCandidate : public test::ProbeServerTest {
 protected:
  // The probe of a small rendered configuration, on a thread that trusts the
  // test authority; afterwards no core or curl may remain.
  std::string probe(const std::string& path) {
    // Starts as an error, so a probe body that never ran cannot read as success.
    base::Status result = base::Error("probe did not run");
    test::run_trusting(server_.certificate_store(), [&] {
      result = client_update::probe_candidate(
          test::built_program("stand_in_sing_box"), kRendered, "company-proxy",
          server_.url(path), dir_.path());
    });
    // Checked after every probe, failed ones included: the core and curl must both have been
    // reaped.
    EXPECT_EQ(test::child_processes(), std::vector<pid_t>{}) << path;
    return result.ok() ? "ok" : result.error().message();
  }

  static constexpr const char* kRendered =
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:17446","secret":"s"}},)"
      R"("inbounds":[{"type":"tun"}],"outbounds":[{"tag":"company-proxy","type":"hysteria2"}]})";
  test::TempDir dir_;
};

// 204, 301 and 302 succeed. 403 fails even though curl exits 0, so the message carries "exit
// status: 0; " followed by an empty error output.
TEST_F(ProbeCandidate, SuccessExactlyForRedirectsAndSuccessStatuses) {
  struct Case {
    const char* path;
    const char* result;
  };
  const Case cases[] = {
      {"/204", "ok"},
      {"/301", "ok"},
      {"/302", "ok"},
      // Without --fail curl ends well on 403: the status decides.
      {"/403", "candidate managed-node handshake or HTTPS probe failed: exit status: 0; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Removed before each case, so the file checked after the loop is the one the last probe
    // wrote.
    test::remove_tree(dir_.file("probe.json"));
    EXPECT_EQ(probe(c.path), c.result);
    // Exactly one request per path: the probe does not retry a failed status.
    EXPECT_EQ(server_.requests(c.path), 1u);
  }
  // The probe core got its own configuration, private to root.
  auto info = base::lstat_path(dir_.file("probe.json"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->st_mode & 07777, 0600u);
  auto written = base::json::parse(test::read_text(dir_.file("probe.json")));
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(written->as_object().at("experimental").as_object().contains("clash_api"));
}

// Each knob, set to "0", makes the core fail at a different stage. It can exit at once, never open
// its mixed inbound (a readiness timeout), or refuse the SOCKS handshake (curl exit 97). In no
// case may the server see a request.
TEST_F(ProbeCandidate, CoreThatFailsItsPart) {
  struct Case {
    const char* name;
    const char* knob;
    const char* result;
  };
  const Case cases[] = {
      {"exits at once", "STAND_IN_RUN_EXIT_AFTER_MS", "candidate probe core exited"},
      {"never listens", "STAND_IN_MIXED_NO_LISTEN", "candidate probe core readiness timed out"},
      {"refuses the handshake", "STAND_IN_MIXED_REFUSE",
       "candidate managed-node handshake or HTTPS probe failed: exit status: 97; "
       "curl: (97) No authentication method was acceptable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv knob({std::pair<std::string, std::string>(c.knob, "0")});
    test::remove_tree(dir_.file("probe.json"));
    EXPECT_EQ(probe("/204"), c.result);
    EXPECT_EQ(server_.requests("/204"), 0u);
  }
}

TEST_F(ProbeCandidate, CurlGoesThroughTheProbeCoreNotAProxyOfTheEnvironment) {
  CountingListener proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Every proxy variable curl reads points at a listener that only counts connections. The relay
  // log records each destination the core forwards to.
  ScopedEnv env({{"http_proxy", address},
                 {"https_proxy", address},
                 {"HTTPS_PROXY", address},
                 {"ALL_PROXY", address},
                 {"all_proxy", address},
                 {"STAND_IN_MIXED_LOG", dir_.file("relayed.log")}});
  EXPECT_EQ(probe("/204"), "ok");
  EXPECT_EQ(proxy.accepted(), 0);
  // Exactly one relayed destination, the loopback server, shows that curl's request went through
  // the probe core's mixed inbound.
  EXPECT_EQ(test::read_text(dir_.file("relayed.log")),
            "127.0.0.1:" + std::to_string(server_.port()) + "\n");
}

// The core copies its configuration to copy.json and never listens. A watcher polls that copy
// every 5 ms for up to 5 s and, once it parses, binds a squatter on its listen_port. Readiness
// must then time out, and curl must send the squatter nothing.
TEST_F(ProbeCandidate, AListenerThatIsNotTheProbeCoreIsNeverUsed) {
  // The probe core never listens on its port; nobody binds the port as soon
  // as the probe configuration names it, and records what it is sent.
  const std::string copy = dir_.file("copy.json");
  ScopedEnv knobs({{"STAND_IN_MIXED_NO_LISTEN", "1"}, {"STAND_IN_RUN_COPY", copy}});
  std::optional<test::PortSquatter> squatter;
  std::thread watcher([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
      auto text = base::read_file(copy);
      // A read failure becomes a failed parse result, so one ok() check covers both a file not yet
      // written and one only partly written.
      auto value = text.ok() ? base::json::parse(*text) : base::Result<base::json::Value>(text.error());
      if (value.ok()) {
        // The first inbound is the single mixed inbound that probe_configuration writes.
        const auto port = value->as_object().at("inbounds").as_array().at(0).as_object().at("listen_port");
        auto address = host::SocketAddress::parse("127.0.0.1:" + std::to_string(port.to_number<int>()));
        // Inside the lambda this assertion only returns from the lambda; squatter stays empty, and
        // the check after the join catches that.
        ASSERT_TRUE(address.ok());
        squatter.emplace(*address);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  base::Status result = base::Error("probe did not run");
  test::run_trusting(server_.certificate_store(), [&] {
    result = client_update::probe_candidate(test::built_program("stand_in_sing_box"), kRendered,
                                            "company-proxy", server_.url("/204"), dir_.path());
  });
  // squatter is set on the watcher thread, so it is read only after the join.
  watcher.join();
  ASSERT_TRUE(squatter.has_value() && squatter->listening());
  EXPECT_EQ(result.ok() ? "ok" : result.error().message(), "candidate probe core readiness timed out");
  // The readiness test may have connected; curl never did.
  EXPECT_EQ(squatter->received(), "");
  EXPECT_EQ(server_.requests("/204"), 0u);
  squatter.reset();
  EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
}

TEST(ProbeFailure, NamesCurlsExitAndItsCleanedErrorOutput) {
  const std::string prefix = "candidate managed-node handshake or HTTPS probe failed: ";
  const std::string wide = "\u00e9";  // two bytes, one character
  struct Case {
    const char* name;
    int status;
    std::string errors;
    std::string message;
  };
  const Case cases[] = {
      {"exit status", 35 << 8, "curl: (35) TLS handshake failed\n",
       prefix + "exit status: 35; curl: (35) TLS handshake failed"},
      {"signal", SIGKILL, "", prefix + "signal: 9 (SIGKILL); "},
      {"invalid UTF-8 replaced", 7 << 8, "bad \xff byte", prefix + "exit status: 7; bad \ufffd byte"},
      {"cut to 1024 characters, not bytes", 28 << 8, std::string(1023, 'x') + wide + wide,
       prefix + "exit status: 28; " + std::string(1023, 'x') + wide},
      {"trimmed after the cut", 28 << 8, "  \u3000" + std::string(1020, 'y') + " \t\nz",
       prefix + "exit status: 28; " + std::string(1020, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Statuses are raw wait values: 35 << 8 is exit code 35, and a bare SIGKILL is that signal.
    EXPECT_EQ(client_update::probe_failure(c.status, c.errors).message(), c.message);
  }
}

}  // namespace
