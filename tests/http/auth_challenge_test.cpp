// Challenges and the answers to them, checked against the published RFC examples.
#include "http/auth_challenge.h"

#include <gtest/gtest.h>

#include "http/digest_auth.h"
#include "http/http_errors.h"
#include "http/http_request.h"

namespace est {
namespace {

const std::string kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const std::string kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
const std::string kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const Credentials kMufasa{"Mufasa", "Circle of Life", ""};

std::string challenge(const std::string& algorithm, const std::string& extra = "") {
  return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm +
         ", nonce=\"" + kNonce + "\", opaque=\"" + kOpaque + "\"" + extra;
}

HTTPAuthenticationPtr build(const std::string& value, Error* error = nullptr) {
  HeaderMap h;
  h.append("WWW-Authenticate", value);
  return authenticationFromResponseHeaders(h, false, error);
}

std::string answer(const std::string& challengeText, const Credentials& c = kMufasa) {
  auto a = build(challengeText);
  return a ? a->authorizationValue(c, "GET", "/dir/index.html").value_or("") : "no object";
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DigestAuthentication::setClientNonceSource([] { return kCnonce; });
  }
  void TearDown() override { DigestAuthentication::setClientNonceSource(nullptr); }
};

TEST_F(DigestTest, ReproducesTheRfc7616Examples) {
  EXPECT_EQ(answer(challenge("MD5")),
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
            "algorithm=MD5, nonce=\"" +
                kNonce + "\", nc=00000001, cnonce=\"" + kCnonce +
                "\", qop=auth, response=\"8ca523f5e9506fed4657c9700eebdbec\", opaque=\"" + kOpaque +
                "\"");
  EXPECT_NE(
      answer(challenge("SHA-256"))
          .find("algorithm=SHA-256, nonce=\"" + kNonce + "\", nc=00000001, cnonce=\"" + kCnonce +
                "\", qop=auth, "
                "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
      std::string::npos);
}

TEST_F(DigestTest, ReproducesTheRfc2617ExampleTheNoQopFormAndTheSessionVariants) {
  DigestAuthentication::setClientNonceSource([] { return std::string("0a4f113b"); });
  const Credentials user{"Mufasa", "Circle Of Life", ""};
  const std::string old =
      "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
  EXPECT_NE(answer(old + ", qop=\"auth,auth-int\"", user)
                .find("response=\"6629fae49393a05397450978507c4ef1\""),
            std::string::npos);
  std::string v = answer(old, user);
  EXPECT_NE(v.find("response=\"670fd8c2df070c60b045671b8b24ff02\""), std::string::npos) << v;
  EXPECT_EQ(v.find("nc="), std::string::npos) << "no qop: no nonce count";

  DigestAuthentication::setClientNonceSource([] { return kCnonce; });
  EXPECT_NE(answer(challenge("MD5-sess")).find("response=\"e783283f46242139c486a698fec7211d\""),
            std::string::npos);
  auto strong = build(challenge("SHA-512-256", ", userhash=true"));
  strong->authorizationValue(kMufasa, "GET", "/dir/index.html");
  std::string second = *strong->authorizationValue(kMufasa, "GET", "/dir/index.html");
  EXPECT_NE(second.find("nc=00000002"), std::string::npos);
  EXPECT_NE(second.find("c70be613fc833a6fd44d48f13b0ae4431b234f5a5c232c4f817c08d99be9485e"),
            std::string::npos);
  EXPECT_NE(
      second.find("username=\"e2dfabd1a96ddf867710b653b6e6857d1f147086de7d7ef79dcd249859872570\""),
      std::string::npos);
  EXPECT_EQ(second.find("Mufasa"), std::string::npos) << "the hashed name hides the real one";
}

TEST_F(DigestTest, UnusualUserNamesCannotBreakTheHeader) {
  std::string v = answer(challenge("MD5"), {"a\"b\r\nX: y", "p", ""});
  EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(v.find("username*=UTF-8''a%22b%0D%0AX%3A%20y"), std::string::npos) << v;
  v = answer(challenge("MD5"), {"say \"hi\"", "p", ""});
  EXPECT_NE(v.find("username=\"say \\\"hi\\\"\""), std::string::npos) << v;
}

TEST(AuthChallengeTest, TheStrongestOfferedChallengeIsTaken) {
  HeaderMap h;
  for (auto v : {std::string("Basic realm=\"b\""), challenge("MD5"), std::string("Negotiate"),
                 challenge("SHA-256")})
    h.append("WWW-Authenticate", v);
  auto best = authenticationFromResponseHeaders(h, false);
  ASSERT_TRUE(best);
  EXPECT_EQ(static_cast<DigestAuthentication&>(*best).algorithm(),
            DigestAuthentication::Algorithm::SHA256);
  auto basic =
      build("Bearer realm=\"api\", Negotiate abc/+==, Basic realm=\"Kingdom, of \\\"Oz\\\"\"");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->realm(), "Kingdom, of \"Oz\"");
  EXPECT_FALSE(authenticationFromResponseHeaders(h, true)) << "a proxy reads Proxy-Authenticate";
}

TEST(AuthChallengeTest, UnanswerableSchemesAreCode3AndMalformedChallengesCode7) {
  for (const char* value :
       {"NTLM", "Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnagMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYK==",
        "Bearer realm=\"api\", error=\"invalid_token\"",
        "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
        "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1"}) {
    Error e;
    EXPECT_FALSE(build(value, &e)) << value;
    EXPECT_EQ(e.code, AuthenticationErrorType) << value;
  }
  for (const char* value :
       {"Digest realm=\"r\"", "Digest nonce=\"n\"", "Digest realm=\"r\", nonce=\"unterminated",
        "Digest realm=\"r\" nonce=\"n\"", "Basic realm=\"a\", realm=\"b\"", "\"Basic\"", "   ",
        "Digest realm=\"r\x01\", nonce=\"n\""}) {
    Error e;
    EXPECT_FALSE(build(value, &e)) << value;
    EXPECT_EQ(e.code, InternalErrorWhileApplyingCredentialsType) << value;
    EXPECT_EQ(e.description, "Failed to get authentication object from response headers");
  }
}

TEST(BasicAuthTest, HeaderValuesFollowRfc7617) {
  EXPECT_EQ(*BasicAuthentication::basicAuthorizationValue("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(*BasicAuthentication::basicAuthorizationValue("test", "123\xC2\xA3"),
            "Basic dGVzdDoxMjPCow==");
  EXPECT_FALSE(BasicAuthentication::basicAuthorizationValue("a:b", "c"));
  EXPECT_EQ(HTTPRequest::base64forData(toData("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
  auto r = HTTPRequest::requestWithURL("http://h/");
  r->addBasicAuthenticationHeaderWithUsername("Aladdin", "open sesame");
  EXPECT_EQ(r->requestHeaders().value("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace est
