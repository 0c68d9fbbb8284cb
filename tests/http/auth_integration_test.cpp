// Credentials against a real nginx with auth_basic, and the fetch tool's -u and --digest.
#include <gtest/gtest.h>

#include "http/http_request.h"
#include "http/support/digest_server.h"
#include "http/support/fetch_fixture.h"
#include "http/support/nginx_server.h"
#include "http/support/request_fixture.h"

namespace est::testing {
namespace {

const char* kBlocks = R"(
  server {
    listen 127.0.0.1:{PORT0};
    root {ROOT};
    location /private/ {
      auth_basic "Est Private";
      auth_basic_user_file {PREFIX}/htpasswd;
    }
  }
)";

std::unique_ptr<NginxServer> startNginx() {
  std::string line = htpasswdLine("alice", "wonder land");
  EXPECT_FALSE(line.empty()) << "openssl passwd -apr1 failed";
  auto nginx = std::make_unique<NginxServer>(
      kBlocks, 1, std::map<std::string, std::string>{{"htpasswd", line + "\n"}});
  EXPECT_TRUE(nginx->running()) << nginx->errorLog();
  std::filesystem::create_directories(nginx->root() / "private");
  std::ofstream(nginx->root() / "private/data.txt") << "classified";
  return nginx;
}

class NginxAuthTest : public HttpRequestTest {};

TEST_F(NginxAuthTest, BasicCredentialsOpenTheDoorAndWrongOnesDoNot) {
  auto nginx = startNginx();
  ASSERT_TRUE(nginx->running());
  std::string url = nginx->url("/private/data.txt", 0, "http", "alice:wonder%20land@127.0.0.1");

  std::vector<HeaderMap> sent;
  auto r = HTTPRequest::requestWithURL(url);
  r->setRequestSentBlock(
      [&](HTTPRequest&, const HTTPRequest::SentRequest& s) { sent.push_back(s.headers); });
  run(r);
  ASSERT_EQ(last.finished, 1) << (last.lastError ? last.lastError->description : "");
  EXPECT_EQ(*r->responseString(), "classified");
  EXPECT_EQ(r->authenticationRealm(), "Est Private");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("Authorization"));
  EXPECT_EQ(sent[1].value("Authorization"), "Basic YWxpY2U6d29uZGVyIGxhbmQ=");

  HTTPRequest::clearSessionCredentials();
  for (const char* user : {"", "alice:wrong@", "bob:wonder%20land@"}) {
    auto denied = HTTPRequest::requestWithURL(
        nginx->url("/private/data.txt", 0, "http", std::string(user) + "127.0.0.1"));
    run(denied);
    ASSERT_EQ(last.failed, 1) << user;
    EXPECT_EQ(last.lastError->code, 3) << user;
    EXPECT_EQ(denied->responseStatusCode(), 401);
  }
  EXPECT_TRUE(HTTPRequest::sessionCredentialsStore().empty());
}

class FetchAuthTest : public FetchFixture {};

TEST_F(FetchAuthTest, UserOptionSendsBasicUnaskedAndReportsRefusal) {
  auto nginx = startNginx();
  ASSERT_TRUE(nginx->running());
  std::string url = nginx->url("/private/data.txt");
  int rc = fetch("-v -u 'alice:wonder land' " + url);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(out, "classified");
  EXPECT_NE(err.find("> Authorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("< HTTP/1.1 401"), std::string::npos) << "sent before any challenge";

  rc = fetch("-u alice:nope " + url);
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(err, "fetch: Authentication needed (code 3)\n");
  rc = fetch(url);
  EXPECT_EQ(rc, 3);
  rc = fetch("-u alice " + url);
  EXPECT_EQ(rc, 2) << "a user without password is a usage error";
  EXPECT_NE(err.find("-u USER:PASS"), std::string::npos);
}

TEST_F(FetchAuthTest, DigestOptionWaitsForTheChallengeAndAnswersIt) {
  DigestServer ds;
  TestServer server(ds.script());
  int rc = fetch("-u alice:s3cret --digest " + server.url("/d"));
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(out, "digest ok") << err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization")) << "no Basic password in the clear first";
  EXPECT_EQ(reqs[1].header("Authorization").rfind("Digest ", 0), 0u);
  {
    std::lock_guard l(ds.lock);
    ASSERT_EQ(ds.verified.size(), 1u);
    EXPECT_TRUE(ds.verified[0]);
  }

  rc = fetch("-u alice:wrong --digest " + server.url("/d"));
  EXPECT_EQ(rc, 3) << err << out;

  // A server that asks for Basic never gets the password in the clear, on any URL of the run.
  TestServer basic([](ServerConnection& c) {
    while (auto req = c.readRequest()) {
      if (req->hasHeader("Authorization"))
        c.sendResponse(200, "got it");
      else
        c.sendResponse(401, "", "WWW-Authenticate: Basic realm=\"b\"\r\n", "Unauthorized");
    }
  });
  rc = fetch("-u alice:s3cret --digest " + basic.url("/1") + " " + basic.url("/2"));
  EXPECT_EQ(rc, 3) << err << out;
  ASSERT_EQ(basic.requestCount(), 2u);
  for (const ReceivedRequest& req : basic.requests())
    EXPECT_FALSE(req.hasHeader("Authorization")) << req.head;
}

}  // namespace
}  // namespace est::testing
