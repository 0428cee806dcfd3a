/*
 * Tests the decision browser mode takes before it serves a request: authorize gets the request
 * head, the secrets of the run and the current time, and answers status 0 to let it through or the
 * HTTP status of the refusal. The first test builds a head from each row of a table, splitting the
 * query text into fields and signing media paths as the row asks. Those signatures come from the
 * same mediaSignature that the program uses, so a changed format could go unnoticed there; the
 * second test therefore pins it to a value computed elsewhere.
 */
#include "shell/browser/authorize.h"

#include <gtest/gtest.h>

namespace ondalux::shell::browser {
namespace {

// kHost and kBearer below repeat this port and this token and must change together with them.
const Secrets kSecrets{std::string(64, 'c'), 4321};
// A fixed time handed to authorize lets the rows sit exactly on the edges of the allowed period:
// an expiry of kNow passes and kNow - 1 does not.
constexpr int64_t kNow = 1'700'000'000;
const std::string kHost = "127.0.0.1:4321";
const std::string kBearer = "Bearer " + std::string(64, 'c');

// The path signed here need not be the path requested, which is how a row presents a signature
// made for another photo.
std::string signedQuery(const std::string& path, int64_t exp, const std::string& key = kSecrets.Token) {
  return "exp=" + std::to_string(exp) + "&sig=" + mediaSignature(key, path, exp);
}

// "a=1&b=2" as decoded fields (the tests use no escapes).
Fields query(const std::string& text) {
  Fields out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = part.find('=');
    // A part without "=" becomes a field with an empty value; eq is then npos, so the first substr
    // takes the whole part.
    out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    // Without this break, end + 1 would wrap from npos to 0 and the loop would read the text again
    // from its start.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(Authorize, DecidesByRouteHostCredentialsAndCallHeader) {
  const std::string media = "/media/thumb/0f8fad5b-d9cb-469f-a165-70867728950e";
  // The headers are a list and not a map, so a row can send the same header twice. Their names
  // differ in case between rows, as in "host" and "Host", because the lookup must not depend on
  // case.
  struct Case {
    const char* name;
    std::string method, path, query;
    Fields headers;
    int status;
  } cases[] = {
      {"page without credentials", "GET", "/", "", {{"Host", kHost}}, 0},
      {"asset without credentials", "GET", "/assets/index.js", "", {{"host", "LOCALHOST:4321"}}, 0},
      {"start address", "GET", "/", "token=" + kSecrets.Token, {{"Host", kHost}}, 0},
      {"start address of another run", "GET", "/", "token=" + std::string(64, 'd'), {{"Host", kHost}}, 401},
      {"start address with two tokens", "GET", "/", "token=" + kSecrets.Token + "&token=x", {{"Host", kHost}}, 401},
      {"no Host", "GET", "/", "", {}, 403},
      {"two Host headers", "GET", "/", "", {{"Host", kHost}, {"Host", kHost}}, 403},
      {"Host of another port", "GET", "/", "", {{"Host", "127.0.0.1:4322"}}, 403},
      {"Host of another name", "GET", "/dialogs", "", {{"Host", "example.com:4321"}, {"Authorization", kBearer}}, 403},
      {"Host without port", "GET", "/", "", {{"Host", "127.0.0.1"}}, 403},
      {"events without credentials", "GET", "/events", "", {{"Host", kHost}}, 401},
      {"events with the bearer", "GET", "/events", "", {{"Host", kHost}, {"authorization", kBearer}}, 0},
      {"two Authorization headers",
       "GET",
       "/events",
       "",
       {{"Host", kHost}, {"Authorization", kBearer}, {"Authorization", kBearer}},
       401},
      {"bearer of the wrong length", "GET", "/fs", "", {{"Host", kHost}, {"Authorization", kBearer + "c"}}, 401},
      {"other scheme", "GET", "/fs", "", {{"Host", kHost}, {"Authorization", "Basic " + kSecrets.Token}}, 401},
      {"token in the query of an API route", "GET", "/dialogs", "token=" + kSecrets.Token, {{"Host", kHost}}, 401},
      {"call with bearer and call header",
       "POST",
       "/rpc/Library/Jobs",
       "",
       {{"Host", kHost}, {"Authorization", kBearer}, {"X-Ondalux-Call", "1"}},
       0},
      {"call without call header", "POST", "/rpc/Library/Jobs", "", {{"Host", kHost}, {"Authorization", kBearer}}, 403},
      {"call header of another value",
       "POST",
       "/rpc/Library/Jobs",
       "",
       {{"Host", kHost}, {"Authorization", kBearer}, {"X-Ondalux-Call", "true"}},
       403},
      {"call without bearer", "POST", "/rpc/Library/Jobs", "", {{"Host", kHost}, {"X-Ondalux-Call", "1"}}, 401},
      {"dialog answer without call header",
       "POST",
       "/dialogs/x",
       "",
       {{"Host", kHost}, {"Authorization", kBearer}},
       403},
      {"dialog answer",
       "POST",
       "/dialogs/x",
       "",
       {{"Host", kHost}, {"Authorization", kBearer}, {"x-ondalux-call", "1"}},
       0},
      {"dialog list", "GET", "/dialogs", "", {{"Host", kHost}, {"Authorization", kBearer}}, 0},
      {"a route that only looks like the API", "GET", "/rpcx", "", {{"Host", kHost}}, 0},
      {"media with the bearer", "GET", media, "", {{"Host", kHost}, {"Authorization", kBearer}}, 0},
      {"media signed", "GET", media, signedQuery(media, kNow + 600), {{"Host", kHost}}, 0},
      {"media signed until now", "GET", media, signedQuery(media, kNow), {{"Host", kHost}}, 0},
      {"media expired", "GET", media, signedQuery(media, kNow - 1), {{"Host", kHost}}, 401},
      {"media signed too far ahead",
       "GET",
       media,
       signedQuery(media, kNow + kMediaLifetime + 1),
       {{"Host", kHost}},
       401},
      {"media signed for another photo", "GET", media, signedQuery(media + "0", kNow + 60), {{"Host", kHost}}, 401},
      {"media signed under another key", "GET", media, signedQuery(media, kNow + 60, "k"), {{"Host", kHost}}, 401},
      {"media with a signed expiry written differently",
       "GET",
       media,
       "exp=+" + std::to_string(kNow + 60) + "&sig=" + mediaSignature(kSecrets.Token, media, kNow + 60),
       {{"Host", kHost}},
       401},
      {"media with two signatures", "GET", media, signedQuery(media, kNow + 60) + "&sig=0", {{"Host", kHost}}, 401},
      {"media without anything", "GET", media, "", {{"Host", kHost}}, 401},
      {"a media signature opens nothing else",
       "GET",
       "/dialogs",
       signedQuery("/dialogs", kNow + 60),
       {{"Host", kHost}},
       401},
  };
  for (const auto& c : cases) {
    RequestHead head{c.method, c.path, query(c.query), c.headers};
    Verdict v = authorize(head, kSecrets, kNow);
    EXPECT_EQ(v.Status, c.status) << c.name << ": " << v.Why;
    // allowed() must agree with the status in every row, so a caller may ask either one.
    EXPECT_EQ(v.allowed(), c.status == 0) << c.name;
    if (c.status != 0) {
      // A refusal must also give its reason; the text itself is left open here.
      EXPECT_FALSE(v.Why.empty()) << c.name;
    }
  }
}

TEST(Authorize, TheMediaSignatureIsTheDocumentedHMAC) {
  // HMAC-SHA256 of "media\n/media/thumb/x\n1700000600" under the key "key", from Python's hmac.
  EXPECT_EQ(mediaSignature("key", "/media/thumb/x", 1700000600),
            "a179a267664ec1e9a1a3c7efd4b0ea5447354d4e3184476a2cda06616ee91b90");
}

}  // namespace
}  // namespace ondalux::shell::browser
