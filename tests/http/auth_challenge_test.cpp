// Challenges and the answers to them, checked against the published RFC examples.
#include "http/auth_challenge.h"

#include <gtest/gtest.h>

#include "http/digest_auth.h"
#include "http/http_errors.h"
#include "http/http_request.h"

namespace est {
namespace {

const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const Credentials kMufasa{"Mufasa", "Circle of Life", ""};

std::string challenge(const std::string& algorithm, const std::string& extra = "") {
  return std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
         algorithm + ", nonce=\"" + kNonce + "\", opaque=\"" + kOpaque + "\"" + extra;
}

HTTPAuthenticationPtr build(const std::string& value, Error* error = nullptr,
                            const char* header = "WWW-Authenticate") {
  HeaderMap h;
  h.append(header, value);
  return authenticationFromResponseHeaders(h, std::string(header) == "Proxy-Authenticate", error);
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DigestAuthentication::setClientNonceSource([] { return std::string(kCnonce); });
  }
  void TearDown() override { DigestAuthentication::setClientNonceSource(nullptr); }
};

TEST_F(DigestTest, ReproducesTheRfc7616Examples) {
  auto md5 = build(challenge("MD5"));
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->scheme(), "Digest");
  EXPECT_EQ(md5->realm(), "http-auth@example.org");
  EXPECT_EQ(*md5->authorizationValue(kMufasa, "GET", "/dir/index.html"),
            std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                        "uri=\"/dir/index.html\", algorithm=MD5, nonce=\"") +
                kNonce + "\", nc=00000001, cnonce=\"" + kCnonce +
                "\", qop=auth, response=\"8ca523f5e9506fed4657c9700eebdbec\", opaque=\"" + kOpaque +
                "\"");

  auto sha = build(challenge("SHA-256"));
  ASSERT_TRUE(sha);
  std::string v = *sha->authorizationValue(kMufasa, "GET", "/dir/index.html");
  EXPECT_NE(v.find("algorithm=SHA-256"), std::string::npos) << v;
  EXPECT_NE(v.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
            std::string::npos)
      << v;
}

TEST_F(DigestTest, ReproducesTheRfc2617ExampleAndTheNoQopForm) {
  DigestAuthentication::setClientNonceSource([] { return std::string("0a4f113b"); });
  const Credentials user{"Mufasa", "Circle Of Life", ""};
  auto d = build(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  ASSERT_TRUE(d);
  EXPECT_NE(d->authorizationValue(user, "GET", "/dir/index.html")
                ->find("response=\"6629fae49393a05397450978507c4ef1\""),
            std::string::npos);
  auto old =
      build("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"");
  ASSERT_TRUE(old);
  std::string v = *old->authorizationValue(user, "GET", "/dir/index.html");
  EXPECT_NE(v.find("response=\"670fd8c2df070c60b045671b8b24ff02\""), std::string::npos) << v;
  EXPECT_EQ(v.find("nc="), std::string::npos) << "no qop: no nonce count";
}

TEST_F(DigestTest, SessionVariantsHashUserNamesAndCountNonces) {
  auto sess = build(challenge("MD5-sess"));
  ASSERT_TRUE(sess);
  EXPECT_NE(sess->authorizationValue(kMufasa, "GET", "/dir/index.html")
                ->find("response=\"e783283f46242139c486a698fec7211d\""),
            std::string::npos);

  auto strong = build(challenge("SHA-512-256", ", userhash=true"));
  ASSERT_TRUE(strong);
  std::string first = *strong->authorizationValue(kMufasa, "GET", "/dir/index.html");
  EXPECT_NE(first.find("nc=00000001"), std::string::npos);
  std::string second = *strong->authorizationValue(kMufasa, "GET", "/dir/index.html");
  EXPECT_NE(second.find("nc=00000002"), std::string::npos);
  EXPECT_NE(
      second.find("response=\"c70be613fc833a6fd44d48f13b0ae4431b234f5a5c232c4f817c08d99be9485e\""),
      std::string::npos)
      << second;
  EXPECT_NE(
      second.find("username=\"e2dfabd1a96ddf867710b653b6e6857d1f147086de7d7ef79dcd249859872570\""),
      std::string::npos);
  EXPECT_EQ(second.find("Mufasa"), std::string::npos) << "the hashed name hides the real one";
  EXPECT_NE(second.find("userhash=true"), std::string::npos);
}

TEST_F(DigestTest, UnusualUserNamesCannotBreakTheHeader) {
  auto d = build(challenge("MD5"));
  std::string v = *d->authorizationValue({"a\"b\r\nX: y", "p", ""}, "GET", "/");
  EXPECT_EQ(v.find('\r'), std::string::npos);
  EXPECT_EQ(v.find('\n'), std::string::npos);
  EXPECT_NE(v.find("username*=UTF-8''a%22b%0D%0AX%3A%20y"), std::string::npos) << v;
  v = *d->authorizationValue({"J\xC3\xA4ger", "p", ""}, "GET", "/");
  EXPECT_NE(v.find("username*=UTF-8''J%C3%A4ger"), std::string::npos) << v;
  v = *d->authorizationValue({"say \"hi\"", "p", ""}, "GET", "/");
  EXPECT_NE(v.find("username=\"say \\\"hi\\\"\""), std::string::npos) << v;
}

TEST(AuthChallengeTest, TheStrongestOfferedChallengeIsTaken) {
  HeaderMap h;
  h.append("WWW-Authenticate", "Basic realm=\"b\"");
  h.append("WWW-Authenticate", challenge("MD5"));
  h.append("WWW-Authenticate", "Negotiate");
  h.append("WWW-Authenticate", challenge("SHA-256"));
  auto best = authenticationFromResponseHeaders(h, false);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->scheme(), "Digest");
  EXPECT_EQ(static_cast<DigestAuthentication&>(*best).algorithm(),
            DigestAuthentication::Algorithm::SHA256);

  auto basic = build("Bearer realm=\"api\", Basic realm=\"Kingdom, of \\\"Oz\\\"\"");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->scheme(), "Basic");
  EXPECT_EQ(basic->realm(), "Kingdom, of \"Oz\"");

  // The proxy header is read for a proxy challenge, and only it.
  EXPECT_TRUE(build("Basic realm=\"p\"", nullptr, "Proxy-Authenticate"));
  HeaderMap onlyServer;
  onlyServer.append("WWW-Authenticate", "Basic realm=\"s\"");
  EXPECT_FALSE(authenticationFromResponseHeaders(onlyServer, true));
}

TEST(AuthChallengeTest, SchemesThatCannotBeAnsweredAreCode3) {
  for (const char* value :
       {"NTLM",
        "Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnagMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGC==",
        "Bearer realm=\"api\", error=\"invalid_token\"",
        "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
        "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1", "NTLM, Negotiate"}) {
    Error e;
    EXPECT_FALSE(build(value, &e)) << value;
    EXPECT_EQ(e.code, AuthenticationErrorType) << value;
    EXPECT_EQ(e.description, "Authentication needed") << value;
  }
}

TEST(AuthChallengeTest, MalformedChallengesAreCode7) {
  for (const char* value :
       {"Digest realm=\"r\"", "Digest nonce=\"n\"", "Digest realm=\"r\", nonce=\"unterminated",
        "Digest realm=\"r\" nonce=\"n\"", "Basic realm=\"a\", realm=\"b\"", "\"Basic\"", "   ",
        "Basic realm=", "Digest realm=\"r\x01\", nonce=\"n\""}) {
    Error e;
    EXPECT_FALSE(build(value, &e)) << value;
    EXPECT_EQ(e.code, InternalErrorWhileApplyingCredentialsType) << value;
    EXPECT_EQ(e.description, "Failed to get authentication object from response headers") << value;
  }
  Error e;
  EXPECT_FALSE(authenticationFromResponseHeaders(HeaderMap(), false, &e));
  EXPECT_EQ(e.code, InternalErrorWhileApplyingCredentialsType);
}

TEST(AuthChallengeTest, ParsesParametersToken68AndListsOfChallenges) {
  auto list = parseAuthChallenges(
      "Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\", "
      "Negotiate abc/+==, , Digest  realm = \"x\" , nonce=y");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].scheme, "Newauth");
  EXPECT_EQ(*(*list)[0].param("TITLE"), "Login to \"apps\"");
  EXPECT_EQ(*(*list)[0].param("type"), "1");
  EXPECT_EQ(*(*list)[1].param("realm"), "simple");
  EXPECT_EQ((*list)[2].token68, "abc/+==");
  EXPECT_EQ(*(*list)[3].param("nonce"), "y");
}

TEST(BasicAuthTest, HeaderValuesFollowRfc7617) {
  EXPECT_EQ(*BasicAuthentication::basicAuthorizationValue("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(*BasicAuthentication::basicAuthorizationValue("test", "123\xC2\xA3"),
            "Basic dGVzdDoxMjPCow==");
  EXPECT_FALSE(BasicAuthentication::basicAuthorizationValue("a:b", "c"));
  EXPECT_FALSE(BasicAuthentication::basicAuthorizationValue("a", "b\r\nX: y"));
  EXPECT_EQ(HTTPRequest::base64forData(toData("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(HTTPRequest::base64forData(Data()), "");

  auto r = HTTPRequest::requestWithURL("http://h/");
  r->addBasicAuthenticationHeaderWithUsername("Aladdin", "open sesame");
  EXPECT_EQ(r->requestHeaders().value("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace est
