// System proxy settings: reading them, no_proxy exceptions, and the proxy chosen per URL.
#include "http/proxy_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "http/support/nginx_server.h"
#include "platform/clock.h"

namespace est {
namespace {

Url url(const char* text) {
  return *Url::parse(text);
}

TEST(ProxyURL, SchemesPortsAndCredentials) {
  auto plain = parseProxyURL("proxy.local:3128");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, ProxyKind::HTTP);
  EXPECT_EQ(plain->host, "proxy.local");
  EXPECT_EQ(plain->port, 3128);

  auto socks = parseProxyURL("socks5h://ann:s%3Acret@10.0.0.1");
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->kind, ProxyKind::SOCKS);
  EXPECT_EQ(socks->port, 1080);
  EXPECT_EQ(socks->username, "ann");
  EXPECT_EQ(socks->password, "s:cret");

  EXPECT_EQ(parseProxyURL("socks4a://h:99")->kind, ProxyKind::SOCKS4A);
  EXPECT_EQ(parseProxyURL("https://h")->port, 443);
  EXPECT_EQ(parseProxyURL("http://h")->port, 80);
  // The third: a port that is not a number.
  for (const char* bad :
       {"ftp://h:21", "http://h:99999", "http://h.example:le127", "  ", "http://bad host:1"})
    EXPECT_FALSE(parseProxyURL(bad)) << bad;
}

TEST(NoProxy, NamesSuffixesAddressesRangesAndPorts) {
  struct Case {
    const char* list;
    const char* url;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "http://anything.example/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://www.example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://www.example.com/", true},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://xexample.com/", false},
      {"*.example.com", "http://a.example.com/", true},
      {"intranet, ,localhost", "http://LOCALHOST:8080/", true},
      {"10.1.2.3", "http://10.1.2.3/", true},
      {"10.1.2.3", "http://10.1.2.4/", false},
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/25", "http://192.168.1.127/", true},
      {"192.168.1.0/25", "http://192.168.1.128/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"::1", "http://[::1]:81/", true},
      {"[::1]:81", "http://[::1]:81/", true},
      {"[::1]:81", "http://[::1]:82/", false},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"10.0.0.0/40", "http://10.0.0.1/", false},
      {"", "http://example.com/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, url(c.url)), c.exempt) << c.list << " vs " << c.url;
}

TEST(ProxiesForURL, SchemeSpecificThenAllThenDirect) {
  SystemProxySettings s;
  s.http = "http://web:3128";
  s.all = "socks5://any:1080";
  s.noProxy = "127.0.0.0/8";
  auto forHttp = proxiesForURL(s, url("http://example.com/"));
  ASSERT_TRUE(forHttp);
  EXPECT_EQ(forHttp->at(0).host, "web");
  auto forHttps = proxiesForURL(s, url("https://example.com/"));
  EXPECT_EQ(forHttps->at(0).kind, ProxyKind::SOCKS);
  EXPECT_EQ(proxiesForURL(s, url("http://127.0.0.1:80/"))->at(0).kind, ProxyKind::Direct);
  EXPECT_EQ(proxiesForURL({}, url("http://example.com/"))->at(0).kind, ProxyKind::Direct);

  s.autoConfigURL = "http://wpad/wpad.dat";
  auto automatic = proxiesForURL(s, url("http://example.com/"));
  EXPECT_EQ(automatic->at(0).kind, ProxyKind::AutoConfig);
  EXPECT_EQ(automatic->at(0).autoConfigURL, "http://wpad/wpad.dat");

  // Settings that name a proxy nobody can reach must not quietly turn into going direct.
  SystemProxySettings broken;
  broken.https = "gopher://x";
  EXPECT_FALSE(proxiesForURL(broken, url("https://example.com/")));
}

TEST(EnvironmentSource, LowerCaseWinsAndUpperCaseFillsIn) {
  std::map<std::string, std::string> env = {{"http_proxy", "http://low:1"},
                                            {"HTTP_PROXY", "http://up:2"},
                                            {"HTTPS_PROXY", "http://up:3"},
                                            {"no_proxy", ".corp"},
                                            {"auto_proxy", "file:///etc/proxy.pac"}};
  EnvironmentProxySource source([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  auto s = source.proxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->http, "http://low:1");
  EXPECT_EQ(s->https, "http://up:3");
  EXPECT_EQ(s->noProxy, ".corp");
  EXPECT_EQ(s->autoConfigURL, "file:///etc/proxy.pac");
}

TEST(GnomeSettings, ManualAutoAndNone) {
  const char* manual =
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'web.corp'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host 'sec.corp'\n"
      "org.gnome.system.proxy.https port 0\n"
      "org.gnome.system.proxy.socks host 'sox'\n"
      "org.gnome.system.proxy.socks port 1080\n";
  auto s = parseGsettingsListing(manual);
  EXPECT_EQ(s.http, "http://web.corp:3128");
  EXPECT_EQ(s.https, "");  // no port: not usable
  EXPECT_EQ(s.all, "socks5://sox:1080");
  EXPECT_EQ(s.noProxy, "localhost,127.0.0.0/8,::1");

  auto automatic = parseGsettingsListing(
      "org.gnome.system.proxy mode 'auto'\n"
      "org.gnome.system.proxy autoconfig-url 'http://wpad/it\\'s.pac'\n");
  EXPECT_EQ(automatic.autoConfigURL, "http://wpad/it's.pac");
  auto none = parseGsettingsListing(std::string(manual) + "org.gnome.system.proxy mode 'none'\n");
  EXPECT_TRUE(none.empty());
}

TEST(GnomeSettings, ReadAtMostEveryFewSecondsAndNeverHangs) {
  testing::TempDir dir;
  auto script = dir.path() / "gsettings";
  auto count = dir.path() / "count";
  std::ofstream(script) << "#!/bin/sh\necho x >> " << count.string()
                        << "\necho \"org.gnome.system.proxy mode 'manual'\"\n"
                        << "echo \"org.gnome.system.proxy.http host 'p'\"\n"
                        << "echo \"org.gnome.system.proxy.http port 8\"\n";
  ::chmod(script.c_str(), 0755);
  ManualClock clock(std::chrono::system_clock::now());
  ScopedClock scoped(clock);
  GnomeProxySource source(script.string(), 5.0, 5.0);
  auto lines = [&] {
    std::ifstream in(count);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  EXPECT_EQ(source.proxySettings()->http, "http://p:8");
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(source.proxySettings()->http, "http://p:8");
  EXPECT_EQ(lines(), 1);
  clock.advance(std::chrono::seconds(2));
  source.proxySettings();  // the stale answer, while a fresh one is read behind it
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lines() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lines(), 2);

  auto hanging = dir.path() / "hangs";
  std::ofstream(hanging) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(hanging.c_str(), 0755);
  // A hung command holds up only the first question, and that one only briefly.
  GnomeProxySource stuck(hanging.string(), 5.0, 2.0, 0.2);
  auto started = std::chrono::steady_clock::now();
  auto s = stuck.proxySettings();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stuck.proxySettings()->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  EXPECT_TRUE(GnomeProxySource("/nonexistent/gsettings").proxySettings()->empty());
}

}  // namespace
}  // namespace est
