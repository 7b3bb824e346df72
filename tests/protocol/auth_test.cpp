// Access tokens: encoding, signing, every refusal in its order, expiry, and the stored secret.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/log.hpp"
#include "protocol/auth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nusk_ws_server::auth;
using Kind = AuthError::Kind;

// Checks access tokens from their text encoding up to the file that keeps the signing secret. A
// token is base64url claims, a full stop and a base64url HMAC-SHA256 over the encoded claims; the
// helpers here build such tokens independently of the code under test, so damaged or oddly shaped
// ones can carry a valid signature. Most token tests pass the time in explicitly, which makes
// expiry exact. The last group points HOME at a temporary folder and loads the secret from there,
// covering new, valid, unusable and damaged files.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Gives the bytes 0, 1, 2 up to 31, a fixed secret that makes whole tokens and hex texts
// predictable.
AuthConfig::Secret counting_secret() {
  AuthConfig::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

std::string b64(std::string_view text) {
  return base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The signature text a holder of `secret` would put after `payload`.
std::string sign(const AuthConfig::Secret& secret, std::string_view payload) {
  // SHA-256 gives 32 bytes, which fills this buffer exactly; HMAC reports the length written
  // through len.
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), mac, &len);
  return base64url_encode({mac, len});
}

// The signature covers the encoded payload text, not the JSON. Any claims text can be signed this
// way, which lets tests reach the claims parser with input that create_token_at would not produce.
std::string signed_token(const AuthConfig::Secret& secret, std::string_view claims_json) {
  const std::string payload = b64(claims_json);
  return payload + "." + sign(secret, payload);
}

// Returns null when the check holds claims instead. The pointer leads into the check itself, so
// with a temporary it may be used only within the same expression.
const AuthError* refusal(const TokenCheck& c) { return std::get_if<AuthError>(&c); }
const TokenClaims* claims(const TokenCheck& c) { return std::get_if<TokenClaims>(&c); }

TEST(Base64Url, EncodesUnpaddedWithTheUrlAlphabet) {
  // The last pair covers the URL alphabet: the bits of fb ff bf split into the values 62, 63, 62,
  // 63, written as - _ - _ where standard base64 has + and /. The others cover each remainder of
  // the length by 3.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(b64(raw), text);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  }
}

// Refuses padding, the standard alphabet, whitespace, non-ASCII bytes and impossible lengths. Zh
// and Zm9 are refused for their unused last bits: h is 33, or 100001, and a single byte needs only
// its top two bits, so the rest must be zero. Each byte string thus has one accepted text.
TEST(Base64Url, DecodingIsStrict) {
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zm9vY", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm9v ", "Z g",
                          "Zm9v\n", "\xc3\xa9"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Tokens, MadeTokenHasTheExactFormAndReadsBack) {
  const AuthConfig auth(counting_secret());
  // Eight hours are 28800 seconds, so a token made at 1700000000 expires at 1700028800. Comparing
  // the entire text fixes the field order and spacing of the claims, which the signature depends
  // on.
  const std::string token = auth.create_token_at("conn-1", ClientScope::Musician, 2, 8, 1700000000);
  // The claims {"id":"conn-1","scope":"musician","bus_id":2,"iat":1700000000,"exp":1700028800},
  // signed with the bytes 0..31.
  EXPECT_EQ(token,
            "eyJpZCI6ImNvbm4tMSIsInNjb3BlIjoibXVzaWNpYW4iLCJidXNfaWQiOjIsImlhdCI6MTcwMDAwMDAwMCwiZXhw"
            "IjoxNzAwMDI4ODAwfQ.CVHh8DxTSfTjG5fyBnYxhzPwnCNXiqXggy4FFGjJtoM");
  const auto check = auth.validate_token_at(token, 1700000000);
  ASSERT_NE(claims(check), nullptr);
  EXPECT_EQ(*claims(check), (TokenClaims{"conn-1", ClientScope::Musician, 2, 1700000000, 1700028800}));

  const std::string stage = auth.create_token_at("c2", ClientScope::Stage, std::nullopt, 1, 10);
  const auto payload = base64url_decode(stage.substr(0, stage.find('.')));
  ASSERT_TRUE(payload.has_value());
  // A missing bus is written as null, not left out, and one hour from second 10 gives 3610.
  EXPECT_EQ(std::string(payload->begin(), payload->end()),
            R"({"id":"c2","scope":"stage","bus_id":null,"iat":10,"exp":3610})");
  // A 32-byte signature has 256 bits, and at 6 bits a character without padding that takes 43
  // characters.
  EXPECT_EQ(stage.size() - stage.find('.') - 1, 43u);
}

TEST(Tokens, CreateTokenUsesTheClock) {
  const AuthConfig auth(counting_secret());
  // Read before the token is made, so iat can be equal or later if the second changes in between.
  const uint64_t before = *unix_now_secs();
  const auto check = auth.validate_token(auth.create_token("c", ClientScope::Engineer, std::nullopt, 1));
  ASSERT_NE(claims(check), nullptr);
  EXPECT_GE(claims(check)->iat, before);
  EXPECT_EQ(claims(check)->exp, claims(check)->iat + 3600);
  EXPECT_EQ(claims(check)->scope, ClientScope::Engineer);
}

TEST(Tokens, ExpiryIsExclusiveAndSaturates) {
  const AuthConfig auth(counting_secret());
  const std::string token = auth.create_token_at("c", ClientScope::Stage, std::nullopt, 2, 1000);
  // Two hours are 7200 seconds, so exp is 8200. Second 8199 is still accepted and 8200 itself is
  // refused.
  EXPECT_NE(claims(auth.validate_token_at(token, 1000 + 7199)), nullptr);
  EXPECT_EQ(*refusal(auth.validate_token_at(token, 1000 + 7200)), (AuthError{Kind::Expired, {}}));
  EXPECT_EQ(refusal(auth.validate_token_at(token, kMax))->to_string(), "token expired");
  // A clock before the epoch refuses tokens rather than guessing.
  EXPECT_EQ(refusal(auth.validate_token_at(token, std::nullopt))->kind, Kind::Expired);

  // With no lifetime exp equals iat, and as the end is exclusive the token has expired from the
  // start.
  const std::string zero = auth.create_token_at("c", ClientScope::Stage, std::nullopt, 0, 1000);
  EXPECT_EQ(refusal(auth.validate_token_at(zero, 1000))->kind, Kind::Expired);

  EXPECT_EQ(expiry_secs(1000, 1), 4600u);
  // Plain addition would wrap around to 3589 and make a long-lived token look long expired; the
  // result stops at the maximum instead.
  EXPECT_EQ(expiry_secs(kMax - 10, 1), kMax);
  // Here the multiplication by 3600 is what would overflow, and it is capped in the same way.
  EXPECT_EQ(expiry_secs(5, kMax), kMax);
  // The largest number of hours whose product still fits must come out exact, so the cap may not
  // set in too early.
  EXPECT_EQ(expiry_secs(0, kMax / 3600), kMax / 3600 * 3600);
  const std::string forever = auth.create_token_at("c", ClientScope::Stage, std::nullopt, kMax, 1000);
  EXPECT_EQ(claims(auth.validate_token_at(forever, kMax - 1))->exp, kMax);
}

TEST(Tokens, RefusalsComeInTheirOrder) {
  const auto secret = counting_secret();
  AuthConfig::Secret other = secret;
  // Changes one bit of the first byte, which gives a secret of the right length whose signatures
  // must all fail.
  other[0] ^= 1;
  const AuthConfig auth(secret);
  const std::string good = auth.create_token_at("c", ClientScope::Musician, 1, 1, 100);
  const std::string payload = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.find('.') + 1);
  // These are valid base64url of the wrong length, 33 and 31 bytes instead of 32. They must count
  // as a bad signature, not as a bad format.
  const std::string sig33 = base64url_encode(std::vector<uint8_t>(33, 7));
  const std::string sig31 = base64url_encode(std::vector<uint8_t>(31, 7));

  struct Case {
    const char* label;
    std::string token;
    std::string error;
  };
  // The signature's encoding is checked first, then the signature, then the payload's encoding,
  // then the claims. The payload !!! shows this: signed with another secret it is an invalid
  // signature, and signed with the right one an invalid format. In the bad unused bits case, the
  // 43rd character carries 4 bits of the signature, and B sets one of the 2 left over. Claims
  // errors include the column, such as 25 for the end of "Stage" after 18 characters before it.
  const std::vector<Case> cases = {
      {"empty", "", "invalid token format"},
      {"no full stop", payload + sig, "invalid token format"},
      {"single full stop", ".", "invalid signature"},
      {"padded signature", payload + "." + sig + "=", "invalid token format"},
      {"standard alphabet", payload + "." + sig.substr(0, 41) + "+/", "invalid token format"},
      {"bad unused bits", payload + "." + sig.substr(0, 42) + "B", "invalid token format"},
      {"length 4n+1", payload + "." + sig + "AA", "invalid token format"},
      {"further full stop in signature", good + ".x", "invalid token format"},
      {"33-byte signature", payload + "." + sig33, "invalid signature"},
      {"31-byte signature", payload + "." + sig31, "invalid signature"},
      {"other secret", payload + "." + sign(other, payload), "invalid signature"},
      {"other secret, payload not base64", "!!!." + sign(other, "!!!"), "invalid signature"},
      {"tampered payload", "x" + payload.substr(1) + "." + sig, "invalid signature"},
      {"signed payload not base64", "!!!." + sign(secret, "!!!"), "invalid token format"},
      {"signed empty payload", "." + sign(secret, ""),
       "invalid claims: EOF while parsing a value at line 1 column 0"},
      {"scope in the wrong case",
       signed_token(secret, R"({"id":"c","scope":"Stage","bus_id":null,"iat":1,"exp":9000000000})"),
       "invalid claims: unknown variant `Stage`, expected one of `musician`, `stage`, `engineer` "
       "at line 1 column 25"},
      {"missing exp", signed_token(secret, R"({"id":"c","scope":"stage","iat":1})"),
       "invalid claims: missing field `exp` at line 1 column 33"},
      {"repeated id", signed_token(secret, R"({"id":"c","id":"d","scope":"stage","iat":1,"exp":2})"),
       "invalid claims: duplicate field `id` at line 1 column 14"},
      {"negative exp", signed_token(secret, R"({"id":"c","scope":"stage","iat":1,"exp":-2})"),
       "invalid claims: invalid value: integer `-2`, expected u64 at line 1 column 42"},
      {"short array", signed_token(secret, R"(["c","stage",null,1])"),
       "invalid claims: invalid length 4, expected struct TokenClaims with 5 elements at line 1 column 19"},
      {"not a record", signed_token(secret, "5"),
       "invalid claims: invalid type: integer `5`, expected struct TokenClaims at line 1 column 1"},
      {"trailing characters",
       signed_token(secret, R"({"id":"c","scope":"stage","iat":1,"exp":9000000000} x)"),
       "invalid claims: trailing characters at line 1 column 53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The time is the second at which the good token was made, so none of the cases built from it
    // can fail through expiry.
    const auto check = auth.validate_token_at(c.token, 100);
    ASSERT_NE(refusal(check), nullptr);
    EXPECT_EQ(refusal(check)->to_string(), c.error);
  }
}

// Fields may come in any order, unknown ones are ignored, an absent bus_id reads as no bus, and
// whitespace around the record is allowed. A plain array is accepted too, with its five values in
// the order id, scope, bus_id, iat, exp.
TEST(Tokens, ClaimsFormsThatAreAccepted) {
  const auto secret = counting_secret();
  const AuthConfig auth(secret);
  struct Case {
    const char* json;
    TokenClaims expected;
  };
  const Case cases[] = {
      {R"({"exp":9000000000,"iat":1,"scope":"engineer","id":"e","extra":[1]})",
       {"e", ClientScope::Engineer, std::nullopt, 1, 9000000000}},
      {R"( {"id":"m","scope":"musician","bus_id":3,"iat":0,"exp":200} )",
       {"m", ClientScope::Musician, 3, 0, 200}},
      {R"(["s","stage",null,5,9000000000])", {"s", ClientScope::Stage, std::nullopt, 5, 9000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto check = auth.validate_token_at(signed_token(secret, c.json), 100);
    // The message is evaluated only when there are no claims, and then the check holds a refusal
    // to print.
    ASSERT_NE(claims(check), nullptr) << refusal(check)->to_string();
    EXPECT_EQ(*claims(check), c.expected);
  }
}

// Scope names match by exact case; Stage and the empty text give no scope instead of falling back
// to one.
TEST(Scopes, TextFormsAreExact) {
  EXPECT_EQ(to_string(ClientScope::Musician), "musician");
  EXPECT_EQ(to_string(ClientScope::Stage), "stage");
  EXPECT_EQ(to_string(ClientScope::Engineer), "engineer");
  EXPECT_EQ(scope_from_string("stage"), ClientScope::Stage);
  EXPECT_EQ(scope_from_string("Stage"), std::nullopt);
  EXPECT_EQ(scope_from_string(""), std::nullopt);
  EXPECT_EQ((AuthError{Kind::InvalidClaims, "x"}).to_string(), "invalid claims: x");
}

TEST(SecretText, HexDigitsOfEitherCase) {
  const auto secret = counting_secret();
  const std::string hex = secret_to_hex(secret);
  EXPECT_EQ(hex, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(secret_from_hex(hex), secret);
  std::string upper = hex;
  // The cast to unsigned char is required because toupper is undefined for negative values, which
  // a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(secret_from_hex(upper), secret);
  // The next three fail for different reasons: 63 digits, 65 digits, and 64 characters of which
  // the last is no hex digit.
  EXPECT_FALSE(secret_from_hex(hex.substr(1)));
  EXPECT_FALSE(secret_from_hex(hex + "0"));
  EXPECT_FALSE(secret_from_hex(hex.substr(0, 63) + "g"));
  EXPECT_FALSE(secret_from_hex(hex.substr(0, 62) + "\xc3\xa9"));  // 64 bytes, one 2-byte character
  EXPECT_FALSE(secret_from_hex(""));
}

// ---- the stored secret ------------------------------------------------------------------------

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nusk-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after HOME changes.
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    // The data folder is made here because the tests write the file directly; the last test
    // removes it again to see what happens without it.
    fs::create_directories(home_ / "NUSK");
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path file() const { return home_ / "NUSK" / ".auth.json"; }
  void write(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Spells out the file exactly as it is expected to be saved: this key order, two-space
  // indentation and no newline at the end. A change to the saved layout has to be made here as
  // well.
  static std::string stored(bool access, uint64_t ttl, const std::string& secret) {
    return "{\n  \"access_control\": " + std::string(access ? "true" : "false") +
           ",\n  \"token_ttl_hours\": " + std::to_string(ttl) + ",\n  \"secret\": \"" + secret +
           "\"\n}";
  }

  fs::path home_;
  std::string old_home_;
};

TEST_F(SecretFile, NoFileMakesAndStoresANewSecret) {
  const AuthConfig first = AuthConfig::load_or_create();
  EXPECT_FALSE(first.settings_unreadable());
  // A new file starts with access control off and a token lifetime of 8 hours.
  EXPECT_EQ(read(), stored(false, 8, secret_to_hex(first.secret())));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // Only the owner may read or write the file, since whoever can read the secret can sign tokens.
  // The mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next start finds it and keeps it, so earlier tokens stay good.
  const std::string token = first.create_token_at("c", ClientScope::Stage, std::nullopt, 1, 100);
  const AuthConfig second = AuthConfig::load_or_create();
  EXPECT_EQ(second.secret(), first.secret());
  EXPECT_NE(claims(second.validate_token_at(token, 100)), nullptr);
}

// The text is deliberately unlike what saving would produce, with upper-case digits, no spaces and
// no access_control. Any rewrite, even one keeping the same secret, would therefore show up in the
// comparison.
TEST_F(SecretFile, ValidStoredSecretIsUsedAndTheFileLeftAlone) {
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const std::string text = "{\"secret\":\"" + upper + "\",\"token_ttl_hours\":3}";
  write(text);
  const AuthConfig auth = AuthConfig::load_or_create();
  EXPECT_EQ(auth.secret(), counting_secret());
  EXPECT_EQ(read(), text);
}

TEST_F(SecretFile, UnusableSecretIsReplacedKeepingTheOtherSettings) {
  const std::string hex = secret_to_hex(counting_secret());
  // The secrets have 63 characters, 65, 64 with a z, 64 bytes ending in a two-byte character, and
  // none at all.
  for (const std::string& bad :
       {hex.substr(1), hex + "0", hex.substr(0, 63) + "z", hex.substr(0, 62) + "\u00e9", std::string()}) {
    SCOPED_TRACE(bad);
    // The values true and 24 differ from the defaults false and 8, so the final comparison proves
    // that the settings were kept and not reset.
    write(stored(true, 24, bad));
    const AuthConfig auth = AuthConfig::load_or_create();
    EXPECT_FALSE(auth.settings_unreadable());
    EXPECT_NE(auth.secret(), counting_secret());
    EXPECT_EQ(read(), stored(true, 24, secret_to_hex(auth.secret())));
  }
}

// Unlike a file with only a bad secret, a file that cannot be read as settings is left byte for
// byte as it was. The run gets a fresh secret in memory and reports the settings as unreadable.
TEST_F(SecretFile, DamagedFileIsNeverOverwrittenAndNeverLogsTheSecret) {
  const std::string hex = secret_to_hex(counting_secret());
  // The cases are a repeated key, an array, a negative lifetime, text that is not JSON, and
  // invalid UTF-8. The second and third contain a usable secret, which must be neither adopted nor
  // logged.
  for (const std::string& damaged :
       {std::string("{\"secret\":\"x\",\"secret\":\"y\"}"), "[\"" + hex + "\"]",
        "{\"access_control\":true,\"token_ttl_hours\":-1,\"secret\":\"" + hex + "\"}",
        std::string("not json"), std::string("\xff\xfe")}) {
    SCOPED_TRACE(damaged);
    write(damaged);
    // Capturing starts before the load, so whatever is logged while the file is read ends up in
    // the entries searched below.
    nusk_core::LogCapture logs;
    const AuthConfig auth = AuthConfig::load_or_create();
    EXPECT_TRUE(auth.settings_unreadable());
    EXPECT_NE(auth.secret(), counting_secret());
    EXPECT_EQ(read(), damaged);
    for (const auto& line : logs.entries()) {
      // Both the secret from the damaged file and the newly drawn one are searched for in every
      // line.
      EXPECT_EQ(line.find(hex), std::string::npos) << line;
      EXPECT_EQ(line.find(secret_to_hex(auth.secret())), std::string::npos) << line;
    }
  }
}

TEST_F(SecretFile, UnwritableDataFolderStillGivesASecret) {
  // Without the folder nothing can be stored. Loading must still return a usable secret, though
  // tokens signed with it do not carry over to the next load.
  fs::remove_all(home_ / "NUSK");
  const AuthConfig a = AuthConfig::load_or_create();
  const AuthConfig b = AuthConfig::load_or_create();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_NE(a.secret(), b.secret());  // each run draws its own
}

}  // namespace
