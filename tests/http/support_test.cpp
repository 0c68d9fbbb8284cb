// The platform pieces under the client: URLs, charsets, cookie jar, operation queue, the
// way to the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include "http/support/charset.h"
#include "http/support/cookie_jar.h"
#include "http/support/main_mailbox.h"
#include "http/support/operation_queue.h"
#include "http/support/url.h"
#include "http/user_agent.h"
#include "platform/clock.h"
#include "platform/manual_run_loop.h"

namespace est {
namespace {

using namespace std::chrono_literals;

TEST(UrlTest, ParsesStrictlyAndResolvesLocations) {
  EXPECT_FALSE(Url::parse("http://h/a b"));
  EXPECT_FALSE(Url::parse("http://h/a%zz"));
  EXPECT_FALSE(Url::parse("/relative/only"));
  auto u = Url::parse("HTTP://User:p%40ss@Example.COM:8080/a/b%20c?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->effectivePort(), 8080);
  EXPECT_EQ(u->user(), "User");
  EXPECT_EQ(u->password(), "p@ss");
  EXPECT_EQ(u->requestTarget(), "/a/b%20c?q=1");
  EXPECT_EQ(u->hostHeader(), "example.com:8080");

  auto v6 = Url::parse("https://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->hostIsIPAddress());
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->hostHeader(), "[::1]");
  EXPECT_EQ(v6->effectivePort(), 443);
  EXPECT_EQ(Url::parse("http://h")->requestTarget(), "/");

  auto base = *Url::parse("http://a/b/c/d?q");
  EXPECT_EQ(Url::resolve(base, "g")->absoluteString(), "http://a/b/c/g");
  EXPECT_EQ(Url::resolve(base, "../g?x")->absoluteString(), "http://a/b/g?x");
  EXPECT_EQ(Url::resolve(base, "//other/p")->absoluteString(), "http://other/p");
  EXPECT_EQ(Url::resolve(base, "https://x/")->absoluteString(), "https://x/");
  EXPECT_FALSE(Url::resolve(base, "http://bad host/"));
}

TEST(UrlTest, HostsMustBeHostNamesOnceDecodedAndNonAsciiNamesBecomeALabels) {
  for (const char* bad :
       {"http://a%00b/", "http://a%0d%0ab/", "http://a%20b/", "http://a%09b/", "http://a%25b/",
        "http://a%2fb/", "http://a%5cb/", "http://a%40b/", "http://a%3ab/", "http://a%7fb/",
        "http://a..b/", "http://.a/", "http://%5B::1%5D/", "http://[v1.x]/", "http://a%c3%28/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
  EXPECT_FALSE(Url::parse("http://" + std::string(64, 'a') + ".com/"));
  EXPECT_TRUE(Url::parse("http://" + std::string(63, 'a') + ".com./"));
  EXPECT_TRUE(Url::parse("http://under_score.example/"));

  auto idn = Url::parse("http://B%C3%BCcher.example:8080/p?q");
  ASSERT_TRUE(idn);
  EXPECT_EQ(idn->host(), "xn--bcher-kva.example");
  EXPECT_EQ(idn->hostHeader(), "xn--bcher-kva.example:8080");
  EXPECT_EQ(idn->absoluteString(), "http://xn--bcher-kva.example:8080/p?q");
  // Non-transitional: the sharp s is kept, not folded to "ss".
  EXPECT_EQ(Url::parse("https://fa%C3%9F.de/")->host(), "xn--fa-hia.de");
  auto escaped = Url::parse("http://%31%32%37.0.0.1:81/");
  ASSERT_TRUE(escaped);
  EXPECT_TRUE(escaped->hostIsIPAddress());
  EXPECT_EQ(escaped->absoluteString(), "http://127.0.0.1:81/");
  auto base = *Url::parse("http://a/b");
  EXPECT_FALSE(Url::resolve(base, "//evil%0d%0aX:%201/"));
  EXPECT_EQ(Url::resolve(base, "//%C3%A9.example/x")->absoluteString(), "http://xn--9ca.example/x");
}

TEST(CharsetTest, NamesMapToEncodingsAndBytesDecodeOrRefuse) {
  EXPECT_EQ(encodingForIANACharsetName("UTF-8"), UTF8StringEncoding);
  EXPECT_EQ(encodingForIANACharsetName("latin1"), ISOLatin1StringEncoding);
  EXPECT_EQ(encodingForIANACharsetName("us-ascii"), ASCIIStringEncoding);
  EXPECT_FALSE(encodingForIANACharsetName("\"utf-8\""));
  EXPECT_FALSE(encodingForIANACharsetName("utf-8 "));
  EXPECT_FALSE(encodingForIANACharsetName("UTF-8//TRANSLIT"));
  EXPECT_FALSE(encodingForIANACharsetName("made-up-charset"));
  auto koi = encodingForIANACharsetName("KOI8-R");
  ASSERT_TRUE(koi);
  EXPECT_EQ(encodingForIANACharsetName("koi8-r"), koi);
  EXPECT_EQ(ianaCharsetNameForEncoding(*koi), "koi8-r");
  EXPECT_EQ(decodeString(Data{0xC1}, *koi), "\xD0\xB0");  // Cyrillic a

  EXPECT_EQ(decodeString(toData("caf\xE9"), ISOLatin1StringEncoding), "caf\xC3\xA9");
  EXPECT_FALSE(decodeString(toData("caf\xE9"), UTF8StringEncoding));
  EXPECT_FALSE(decodeString(toData("\xC0\xAF"), UTF8StringEncoding));  // overlong
  EXPECT_FALSE(decodeString(toData("\xE9"), ASCIIStringEncoding));
  EXPECT_EQ(decodeString(Data{0xFF, 0xFE, 'h', 0}, UnicodeStringEncoding), "h");
  EXPECT_EQ(encodeString("\xE2\x82\xAC", WindowsCP1252StringEncoding), Data{0x80});
  EXPECT_FALSE(encodeString("\xE2\x82\xAC", ISOLatin1StringEncoding));
}

TEST(UserAgentTest, FormatFollowsTheApplicationAndDevice) {
  DeviceInfo device{"P", "S", "6.1", "es_UY"};
  EXPECT_EQ(UserAgent::userAgentString({"", "A", "1.0", "7"}, device),
            "A 1.0 rv:7 (P; S 6.1; es_UY)");
  EXPECT_EQ(UserAgent::userAgentString({"Shown", "A", "1.0", "1.0"}, device),
            "Shown 1.0 (P; S 6.1; es_UY)");
  EXPECT_EQ(UserAgent::userAgentString({"", "A", "", "7"}, device), "A 7 (P; S 6.1; es_UY)");
  EXPECT_FALSE(UserAgent::userAgentString({"", "", "1.0", "7"}, device));
}

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override { jar.removeAllCookies(); }
  std::vector<Cookie> store(const std::string& header, const std::string& url) {
    auto u = *Url::parse(url);
    auto cookies = CookieJar::cookiesWithResponseHeaderFields({header}, u);
    jar.setCookies(cookies);
    return cookies;
  }
  std::string sent(const std::string& url) {
    std::string out;
    for (auto& c : jar.cookiesForURL(*Url::parse(url)))
      out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
    return out;
  }
  ManualClock clock{std::chrono::system_clock::from_time_t(1700000000)};
  ScopedClock scoped{clock};
  CookieJar jar;
};

TEST_F(CookieJarTest, DomainRulesRefusePublicSuffixesAndForeignHosts) {
  EXPECT_TRUE(store("a=1; Domain=com", "http://www.example.com/").empty());
  EXPECT_TRUE(store("a=1; Domain=co.uk", "http://shop.example.co.uk/").empty());
  EXPECT_TRUE(store("a=1; Domain=other.org", "http://www.example.com/").empty());
  EXPECT_TRUE(store("a=1; Domain=example.com", "http://127.0.0.1/").empty());
  ASSERT_EQ(store("wide=1; Domain=.Example.com", "http://www.example.com/").size(), 1u);
  store("narrow=2", "http://www.example.com/");
  EXPECT_EQ(sent("http://api.example.com/"), "wide=1");
  EXPECT_EQ(sent("http://www.example.com/"), "wide=1; narrow=2");
  EXPECT_EQ(sent("http://badexample.com/"), "");
}

TEST_F(CookieJarTest, PathSecureAndOrdering) {
  store("root=1; Path=/", "https://h.example/");
  store("deep=2; Path=/a/b", "https://h.example/");
  store("dflt=3", "https://h.example/a/page");  // default path /a
  store("sec=4; Secure", "https://h.example/");
  EXPECT_EQ(sent("https://h.example/a/b/c"), "deep=2; dflt=3; root=1; sec=4");
  EXPECT_EQ(sent("http://h.example/a/bc"), "dflt=3; root=1");
  EXPECT_EQ(sent("http://h.example/"), "root=1");
}

TEST_F(CookieJarTest, ExpiryReplacementAndDeletion) {
  store("s=1; Max-Age=60", "http://h.example/");
  clock.advance(1s);
  store("e=1; Expires=Wed, 15 Nov 2000 00:00:00 GMT", "http://h.example/");  // past
  store("f=1; expires=Sat, 01-Jan-2050 10:00:00 GMT", "http://h.example/");
  EXPECT_EQ(sent("http://h.example/"), "s=1; f=1");
  clock.advance(1s);
  store("s=2", "http://h.example/");
  EXPECT_EQ(sent("http://h.example/"), "s=2; f=1");  // replaced, keeps its creation time
  clock.advance(61s);
  store("f=gone; Max-Age=0", "http://h.example/");
  EXPECT_EQ(sent("http://h.example/"), "s=2");
  EXPECT_TRUE(jar.cookiesForURL(*Url::parse("http://h.example/"))[0].isSessionOnly());
}

TEST_F(CookieJarTest, StoreStaysBoundedAndMalformedValuesAreIgnored) {
  for (int i = 0; i < 200; ++i) store("c" + std::to_string(i) + "=v", "http://flood.example/");
  EXPECT_EQ(jar.cookies().size(), CookieJar::kMaxCookiesPerDomain);
  EXPECT_TRUE(store("novalue", "http://h.example/").empty());
  EXPECT_TRUE(store("=x", "http://h.example/").empty());
  EXPECT_TRUE(store("big=" + std::string(5000, 'x'), "http://h.example/").empty());
  EXPECT_TRUE(parseCookieDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_FALSE(parseCookieDate("31 Feb 2020 10:00:00"));
  EXPECT_FALSE(parseCookieDate("garbage"));
}

TEST_F(CookieJarTest, PlainHttpNeitherSetsNorShadowsSecureCookies) {
  EXPECT_TRUE(store("sid=evil; Secure", "http://h.example/").empty());
  ASSERT_EQ(store("sid=good; Secure; Path=/", "https://h.example/").size(), 1u);
  // Same name, a domain above or below and a path within: all refused over plain HTTP.
  store("sid=evil", "http://h.example/");
  store("sid=evil; Path=/deeper", "http://h.example/");
  store("sid=evil; Domain=h.example", "http://www.h.example/");
  EXPECT_EQ(sent("https://h.example/deeper"), "sid=good");
  EXPECT_EQ(sent("https://www.h.example/"), "");
  // Other names, and https replies, still do as they please.
  store("other=1", "http://h.example/");
  store("sid=new", "https://h.example/");
  EXPECT_EQ(sent("https://h.example/"), "other=1; sid=new");
  EXPECT_EQ(sent("http://h.example/"), "other=1; sid=new");
}

TEST_F(CookieJarTest, NamePrefixesAndAttributeSizes) {
  EXPECT_TRUE(store("__Secure-a=1", "https://h.example/").empty());
  EXPECT_TRUE(store("__Secure-a=1; Secure", "http://h.example/").empty());
  EXPECT_EQ(store("__secure-a=1; Secure", "https://h.example/").size(), 1u);
  EXPECT_TRUE(store("__Host-b=1; Secure", "https://h.example/").empty());  // no Path
  EXPECT_TRUE(store("__Host-b=1; Secure; Path=/a", "https://h.example/").empty());
  EXPECT_TRUE(store("__Host-b=1; Secure; Path=/; Domain=h.example", "https://h.example/").empty());
  EXPECT_TRUE(store("__Host-b=1; Path=/", "https://h.example/").empty());
  EXPECT_EQ(store("__HOST-b=1; Secure; Path=/", "https://h.example/").size(), 1u);

  EXPECT_EQ(store("n=" + std::string(4095, 'v'), "http://h.example/").size(), 1u);
  EXPECT_TRUE(store("n=" + std::string(4096, 'v'), "http://h.example/").empty());
  // An attribute past 1024 bytes is dropped, the cookie kept.
  auto kept =
      store("p=1; Path=/" + std::string(1024, 'a') + "; Max-Age=60", "http://h.example/x/y");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, "/x");
  EXPECT_TRUE(kept[0].expires);
  EXPECT_EQ(store("q=1; Path=/" + std::string(1023, 'a'), "http://h.example/")[0].path.size(),
            1024u);
}

// A plain operation that blocks until released, recording how many ran at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int active = 0, peak = 0;
  std::vector<int> order;
  void run(int id) {
    std::unique_lock lock(m);
    order.push_back(id);
    peak = std::max(peak, ++active);
    cv.wait_for(lock, 5s, [&] { return open; });
    --active;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

class Step : public Operation {
 public:
  Step(Gate& g, int id) : gate_(g), id_(id) {}
  void main() override { gate_.run(id_); }

 private:
  Gate& gate_;
  int id_;
};

TEST(OperationQueueTest, LimitPriorityDependenciesAndSuspension) {
  Gate gate;
  OperationQueue q;
  q.setMaxConcurrentOperationCount(2);
  q.setSuspended(true);
  std::vector<std::shared_ptr<Step>> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(std::make_shared<Step>(gate, i));
  ops[4]->setQueuePriority(Operation::VeryHigh);
  ops[0]->addDependency(ops[3]);  // 0 may only start after 3 finished
  for (auto& op : ops) q.addOperation(op);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gate.order.empty());  // suspended
  int finishedCount = 0;
  ops[2]->setFinishedHandler([&] { ++finishedCount; });
  q.setSuspended(false);
  auto snapshot = [&] {
    std::lock_guard lock(gate.m);
    return std::pair(gate.active, gate.order);
  };
  for (int i = 0; i < 200 && snapshot().first < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  auto [active, started] = snapshot();
  EXPECT_EQ(active, 2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 4}));  // the urgent one, then the oldest ready one
  gate.release();
  q.waitUntilAllOperationsAreFinished();
  EXPECT_LE(gate.peak, 2);
  ASSERT_EQ(gate.order.size(), 5u);
  auto pos = [&](int id) { return std::find(gate.order.begin(), gate.order.end(), id); };
  EXPECT_LT(pos(3), pos(0));
  EXPECT_EQ(finishedCount, 1);
  EXPECT_EQ(q.operationCount(), 0u);
}

TEST(OperationQueueTest, CancelledOperationSkipsItsWorkButStillFinishes) {
  Gate gate;
  gate.open = true;
  OperationQueue q;
  q.setSuspended(true);
  auto op = std::make_shared<Step>(gate, 1);
  auto after = std::make_shared<Step>(gate, 2);
  after->addDependency(op);
  q.addOperation(op);
  q.addOperation(after);
  op->cancel();
  q.setSuspended(false);
  q.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(op->isFinished());
  EXPECT_EQ(gate.order, std::vector<int>{2});
}

// Counts the posts that reach it and hands them to a manual loop that runs on this thread.
class CountingLoop : public ManualRunLoop {
 public:
  void post(Task task) override {
    ++posts;
    ManualRunLoop::post(std::move(task));
  }
  int posts = 0;
};

TEST(MainMailboxTest, BurstsShareOnePostInOrderAndADroppedPostDoesNotSwallowLaterTasks) {
  std::vector<int> seen;
  std::optional<CountingLoop> main;
  main.emplace();
  std::thread network([&] {
    for (int i = 0; i < 3; ++i) postToMainInOrder(*main, [&seen, i] { seen.push_back(i); });
  });
  network.join();
  EXPECT_EQ(main->posts, 1);
  main->runPending();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

  // Once a post has run, the next task needs a post of its own.
  std::thread([&] { postToMainInOrder(*main, [&seen] { seen.push_back(3); }); }).join();
  EXPECT_EQ(main->posts, 2);
  main->runPending();
  EXPECT_EQ(seen.back(), 3);

  // On the main thread itself the task runs at once.
  runOnMainInOrder(*main, [&seen] { seen.push_back(4); });
  EXPECT_EQ(seen.back(), 4);
  EXPECT_EQ(main->posts, 2);

  // A loop that goes away with a post still waiting drops it unrun; a loop made afterwards
  // at the same address gets a post of its own.
  std::thread([&] { postToMainInOrder(*main, [&seen] { seen.push_back(-1); }); }).join();
  main.reset();
  main.emplace();
  std::thread([&] { postToMainInOrder(*main, [&seen] { seen.push_back(5); }); }).join();
  EXPECT_EQ(main->posts, 1);
  main->runPending();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace est
