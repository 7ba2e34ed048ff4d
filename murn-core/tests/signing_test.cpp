#include "murn/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "murn/files.h"
#include "murn/keyring.h"
#include "support/temp_dir.h"

namespace murn::signing {
namespace {

using murn::testing::TempDir;

std::string canon(std::string_view text) {
  auto parsed = parse_strict(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  auto out = canonical_json(*parsed);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? *out : "";
}

// Runs a shell command line; answers its standard output and sets `status`.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

bool have_ssh_keygen() { return ::access("/usr/bin/ssh-keygen", X_OK) == 0; }

std::string read_all(const fs::path& p) { return *read_file(p); }

KeyPair test_pair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return KeyPair::from_seed(seed);
}

TEST(CanonicalJson, WritesTheReferenceExampleByteForByte) {
  std::string in = "{\"b\":1,\"a\":[{\"z\":5.0,\"A\":1e16}],\"ab\":0.000001,\"\xc3\xa9\":\"\\t\\u001f\\\"/\\u2028\"}";
  std::string want = "{\"a\":[{\"A\":1e+16,\"z\":5.0}],\"ab\":1e-6,\"b\":1,\"\xc3\xa9\":\"\\t\\u001f\\\"/\xe2\x80\xa8\"}";
  EXPECT_EQ(canon(in), want);
}

TEST(CanonicalJson, FollowsTheTextRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2,"A":3})", R"({"A":3,"a":2,"b":1})"},
      {R"({"ab":1,"a":2,"z":3,"é":4})", "{\"a\":2,\"ab\":1,\"z\":3,\"\xc3\xa9\":4}"},
      {R"([{"y":1,"x":2},{"b":[{"d":1,"c":2}]}])", R"([{"x":2,"y":1},{"b":[{"c":2,"d":1}]}])"},
      {R"({"e":{},"f":[]})", R"({"e":{},"f":[]})"},
      {R"([true,false,null])", R"([true,false,null])"},
      {R"([5,5.0,-5,-5.5,0,-0.0])", R"([5,5.0,-5,-5.5,0,-0.0])"},
      {R"([0.00001,0.000001,1e15,1e16,123.5,1.5e-7,2.5e20])",
       R"([0.00001,1e-6,1000000000000000.0,1e+16,123.5,1.5e-7,2.5e+20])"},
      {R"([18446744073709551615,-9223372036854775808,18446744073709551616])",
       R"([18446744073709551615,-9223372036854775808,1.8446744073709552e+19])"},
      {R"([0.1,100.25,1e-5,12345678901234567890.5])", R"([0.1,100.25,0.00001,1.2345678901234567e+19])"},
      {R"(["\b\f\n\r\t\u0001\u007f\\/"])", "[\"\\b\\f\\n\\r\\t\\u0001\x7f\\\\/\"]"},
      {R"(" spaced ")", R"(" spaced ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

TEST(CanonicalJson, RefusesTextThatIsNotUtf8) {
  json bad = std::string("\xff\xfe");
  auto out = canonical_json(bad);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to serialize receipt to JSON: ", 0), 0u);
}

TEST(CanonicalJson, OrderedInputGivesTheSameText) {
  ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = {{"y", 2}, {"b", nullptr}};
  EXPECT_EQ(*canonical_json(o), R"({"alpha":{"b":null,"y":2},"zeta":1})");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, StrictReading) {
  EXPECT_EQ(*base64_decode_strict("YWJj"), "abc");
  EXPECT_EQ(*base64_decode_strict("YQ=="), "a");
  EXPECT_EQ(*base64_decode_strict(""), "");
  for (const char* bad : {"YWJ", "YQ=", "Y"}) EXPECT_EQ(base64_decode_strict(bad).error(), "invalid Base64 length") << bad;
  for (const char* bad : {"YW J", "YW=j", "YW\nj", "Y!Jj", "Y==="}) {
    EXPECT_EQ(base64_decode_strict(bad).error(), "invalid Base64 encoding") << bad;
  }
}

TEST(Fingerprint, IsTheFirstSixteenHexOfThePublicKeyDigest) {
  KeyPair pair = test_pair(7);
  std::string whole = sha256_hex(std::string_view(reinterpret_cast<const char*>(pair.public_key().bytes.data()), 32));
  EXPECT_EQ(key_fingerprint(pair), whole.substr(0, 16));
  EXPECT_TRUE(valid_fingerprint(key_fingerprint(pair)));
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    EXPECT_FALSE(valid_fingerprint(bad)) << bad;
  }
}

TEST(OpensshPrivate, MintedKeyReadsBackAndPassesSshKeygen) {
  KeyPair pair = test_pair(3);
  auto text = openssh_private_text(pair, key_comment);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(text->find('\r'), std::string::npos);
  auto back = parse_openssh_private(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->public_key(), pair.public_key());

  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  TempDir dir;
  auto file = dir.write("id", *text);
  ::chmod(file.c_str(), 0600);
  int status = 0;
  std::string pub = run("/usr/bin/ssh-keygen -y -f '" + file.string() + "' 2>/dev/null", status);
  ASSERT_EQ(status, 0);
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  EXPECT_EQ(pub, openssh_public_line(pair.public_key(), key_comment));
}

TEST(OpensshPrivate, ReadsSshKeygenKeysAndRefusesOthers) {
  if (!have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen is not installed";
  TempDir dir;
  int status = 0;
  auto gen = [&](const std::string& name, const std::string& args) {
    run("/usr/bin/ssh-keygen -q " + args + " -C test -f '" + (dir / name).string() + "' </dev/null >/dev/null 2>&1",
        status);
    return status == 0;
  };
  ASSERT_TRUE(gen("plain", "-t ed25519 -N ''"));
  auto pair = parse_openssh_private(read_all(dir / "plain"));
  ASSERT_TRUE(pair.ok()) << pair.error();
  auto pub = parse_openssh_public(read_all(dir / "plain.pub"));
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(pair->public_key(), *pub);
  // The fingerprint names the 32 key bytes at the end of the public blob.
  std::string line = read_all(dir / "plain.pub");
  auto b64 = line.substr(12, line.find(' ', 12) - 12);
  auto blob = *base64_decode_strict(b64);
  EXPECT_EQ(key_fingerprint(*pair), sha256_hex(blob.substr(blob.size() - 32)).substr(0, 16));

  const std::string refusal = "Signing key is not Ed25519 (found ";
  const std::string regen = "). Regenerate with ssh-keygen -t ed25519.";
  ASSERT_TRUE(gen("locked", "-t ed25519 -N secret-phrase"));
  ASSERT_TRUE(gen("rsa", "-t rsa -b 2048 -N ''"));
  for (const char* name : {"locked", "rsa"}) {
    auto refused = parse_openssh_private(read_all(dir / name));
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().rfind(refusal, 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find(regen), std::string::npos) << refused.error();
  }
}

TEST(OpensshPrivate, DamagedTextIsAParseFailure) {
  auto text = *openssh_private_text(test_pair(5), key_comment);
  const std::string prefix = "Failed to parse signing key (expected OpenSSH format): ";
  std::string truncated = text.substr(0, 80) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  for (const std::string& bad : {std::string("not a key"), truncated,
                                 std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----")}) {
    auto r = parse_openssh_private(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

TEST(SigningKey, StoredValueForms) {
  KeyPair pair = test_pair(9);
  std::string text = *openssh_private_text(pair, key_comment);
  EXPECT_EQ(signing_key_from_value("  \n").error(), "Signing key is empty: keychain entry exists but has no value.");
  EXPECT_EQ(signing_key_from_value("\n" + text + "\n")->public_key(), pair.public_key());

  std::string hexed;
  for (unsigned char c : text) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hexed += b;
  }
  EXPECT_EQ(signing_key_from_value(hexed)->public_key(), pair.public_key());
  // 31 hex digits are taken as text, 33 as a broken hex form.
  EXPECT_EQ(signing_key_from_value(std::string(31, 'a')).error().rfind("Failed to parse signing key", 0), 0u);
  EXPECT_EQ(signing_key_from_value(std::string(33, 'a')).error().rfind("Signing key is hex-encoded but failed to decode: ", 0),
            0u);
}

TEST(SigningKey, ReadsTheKeyringItem) {
  MemorySecretStore store;
  auto missing = get_signing_key(store);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Signing key not found in Keychain. Run project init to generate the keypair. (", 0), 0u);
  KeyPair pair = test_pair(1);
  ASSERT_TRUE(store.store(std::string(key_service), std::string(key_account), *openssh_private_text(pair, key_comment), "k").ok());
  EXPECT_EQ(get_signing_key(store)->public_key(), pair.public_key());
  store.set_unavailable(true);
  EXPECT_EQ(get_signing_key(store).error().rfind("Signing key not found in Keychain.", 0), 0u);
}

TEST(OpensshPublic, ParsingTexts) {
  KeyPair pair = test_pair(2);
  std::string line = openssh_public_line(pair.public_key(), key_comment);
  EXPECT_EQ(*parse_openssh_public("  " + line + "\n"), pair.public_key());
  EXPECT_EQ(parse_openssh_public(" \n").error(), "Public key file is empty");
  EXPECT_EQ(parse_openssh_public("ssh-ed25519").error().rfind("Failed to parse public key (expected OpenSSH format): ", 0), 0u);
  EXPECT_EQ(parse_openssh_public("ssh-ed25519 AAAA").error().rfind("Failed to parse public key (expected OpenSSH format): ", 0), 0u);

  // A well-formed line of another key type.
  std::string blob;
  auto put = [&](std::string_view s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    blob += static_cast<char>(n >> 24), blob += static_cast<char>(n >> 16), blob += static_cast<char>(n >> 8),
        blob += static_cast<char>(n);
    blob += s;
  };
  put("ssh-rsa");
  put("\x01\x00\x01");
  put(std::string(64, 'x'));
  std::string rsa = "ssh-rsa " + base64_encode(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()) + " c";
  EXPECT_EQ(parse_openssh_public(rsa).error(), "Public key is not Ed25519");

  // 32 bytes that are no point of the curve.
  PublicKey junk;
  junk.bytes.fill(0xff);
  EXPECT_EQ(parse_openssh_public(openssh_public_line(junk, "x")).error().rfind("Public key is not a valid Ed25519 key: ", 0), 0u);

  TempDir dir;
  auto legacy = [&](const std::string& text) {
    dir.write(".murn/keys/murn-public.pem", text);
    return load_public_key_from(dir.path());
  };
  EXPECT_EQ(*legacy(line + "\n"), pair.public_key());
  EXPECT_EQ(legacy("\n").error(), "Public key file is empty");
  EXPECT_EQ(legacy(rsa).error(), "Public key is not Ed25519 (found variant: ssh-rsa). Regenerate with ssh-keygen -t ed25519.");
  EXPECT_EQ(legacy(openssh_public_line(junk, "x")).error().rfind("Invalid Ed25519 public key: ", 0), 0u);
  fs::remove(dir / ".murn/keys/murn-public.pem");
  EXPECT_EQ(load_public_key_from(dir.path()).error().rfind("Failed to read public key from \"", 0), 0u);
}

TEST(SignerFiles, PublishOnceAndNeverOverwrite) {
  TempDir dir;
  KeyPair pair = test_pair(4);
  const auto& key = pair.public_key();
  std::string fp = key_fingerprint(pair);
  fs::path file = dir / (".murn/keys/signers/" + fp + ".pem");

  EXPECT_TRUE(*verify_project_anchor(dir.path(), key));
  ASSERT_TRUE(seed_project_anchor(dir.path(), key).ok());
  EXPECT_EQ(read_all(file), openssh_public_line(key, key_comment));
  EXPECT_FALSE(*verify_project_anchor(dir.path(), key));
  EXPECT_EQ(*load_signer_key(dir.path(), fp), key);

  // The same line with other white space counts as the same and is left as it is.
  dir.write(".murn/keys/signers/" + fp + ".pem", "\n  " + openssh_public_line(key, key_comment) + "  \n");
  EXPECT_EQ(*write_signer_key(dir.path(), key), fp);
  EXPECT_EQ(read_all(file).front(), '\n');

  // A file named for this key holding another key stops everything and stays untouched.
  KeyPair other = test_pair(5);
  std::string intruder = openssh_public_line(other.public_key(), key_comment);
  dir.write(".murn/keys/signers/" + fp + ".pem", intruder);
  auto anchor = verify_project_anchor(dir.path(), key);
  ASSERT_FALSE(anchor.ok());
  EXPECT_EQ(anchor.error(), "Signer file " + quoted(file) +
                                " is named for this key's fingerprint but contains a DIFFERENT key. MURN has written "
                                "nothing.");
  auto written = write_signer_key(dir.path(), key);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("already exists with DIFFERENT contents"), std::string::npos);
  EXPECT_EQ(read_all(file), intruder);

  // A second key adds its own file beside the first.
  ASSERT_TRUE(write_signer_key(dir.path(), other.public_key()).ok());
  EXPECT_TRUE(fs::exists(dir / (".murn/keys/signers/" + key_fingerprint(other) + ".pem")));
  EXPECT_EQ(read_all(file), intruder);
}

TEST(SignerFiles, BadFingerprintsAreRefusedBeforeAnyLookup) {
  for (const char* fp : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../etc/passwd00"}) {
    auto p = signer_key_path("/nonexistent", fp);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(),
              "Not a valid signer fingerprint: expected 16 lowercase hex characters. This receipt names a signer that "
              "no MURN key could have produced, so no key was looked up.");
  }
  EXPECT_EQ(signer_key_path("/p", "0123456789abcdef")->string(), "/p/.murn/keys/signers/0123456789abcdef.pem");
}

TEST(Signature, VerifiesStrictly) {
  KeyPair pair = test_pair(6);
  auto sig = pair.sign("message");
  EXPECT_TRUE(verify_signature(pair.public_key(), "message", sig).ok());
  EXPECT_EQ(verify_signature(pair.public_key(), "massage", sig).error(),
            "signature error: Verification equation was not satisfied");
  auto high = sig;
  high[63] |= 0xf0;
  EXPECT_FALSE(verify_signature(pair.public_key(), "message", high).ok());
  EXPECT_EQ(base64_encode(sig.data(), sig.size()).size(), 88u);
}

TEST(QuotedPath, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(quoted("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
}

}  // namespace
}  // namespace murn::signing
