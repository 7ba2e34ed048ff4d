#include "murn/signing.h"

#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "murn/diag.h"
#include "murn/files.h"
#include "murn/keyring.h"

namespace murn::signing {
namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

constexpr std::string_view ed25519_name = "ssh-ed25519";
constexpr std::string_view private_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view private_end = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view private_magic{"openssh-key-v1\0", 15};

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 4253 wire encoding.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
std::string_view as_view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    auto b = reinterpret_cast<const unsigned char*>(data_.data());
    v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    data_.remove_prefix(4);
    return true;
  }
  bool string(std::string_view& s) {
    std::uint32_t n = 0;
    if (!u32(n) || data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool raw(std::size_t n, std::string_view& s) {
    if (data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

std::string public_blob(const PublicKey& key) {
  std::string blob;
  put_string(blob, ed25519_name);
  put_string(blob, as_view(key.bytes.data(), key.bytes.size()));
  return blob;
}

// Base64 of any kind of line breaks inside the armour; the alphabet is checked by libsodium.
Result<std::string> base64_decode_lenient(std::string_view text) {
  ensure_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64 encoding");
  }
  out.resize(len);
  return out;
}

// Escapes a string the canonical way; fails on bytes that are not UTF-8.
bool write_string(std::string& out, const std::string& s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0a: out += "\\n"; break;
        case 0x0c: out += "\\f"; break;
        case 0x0d: out += "\\r"; break;
        default:
          if (c < 0x20) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    std::uint32_t cp = c & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    out.append(s, i, n);
    i += n;
  }
  out += '"';
  return true;
}

bool write_float(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string digits;
  bool negative = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    negative = true;
    pos = 1;
  }
  std::size_t e_at = sci.find('e');
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (negative) out += '-';
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return true;
}

template <class J>
bool write_canonical(std::string& out, const J& v, std::string& why) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<const std::string*, const J*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes, which is the order wanted.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (!write_string(out, *key)) return why = "a key is not valid UTF-8", false;
        out += ':';
        if (!write_canonical(out, *value, why)) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (!write_canonical(out, element, why)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::string:
      if (!write_string(out, v.template get_ref<const std::string&>())) return why = "a string is not valid UTF-8", false;
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      if (!write_float(out, v.template get<double>())) return why = "a number is not finite", false;
      return true;
    default:
      why = "binary values are not JSON";
      return false;
  }
}

template <class J>
Result<std::string> canonical(const J& value) {
  std::string out, why;
  if (!write_canonical(out, value, why)) return fail("Failed to serialize receipt to JSON: " + why);
  return out;
}

Result<std::string> read_text(const fs::path& path) { return read_file(path); }

// The key type named inside a public blob, for texts that say what was found.
std::string blob_type(std::string_view blob) {
  Reader r(blob);
  std::string_view type;
  if (!r.string(type)) return "an unreadable key";
  return std::string(type);
}

struct PublicParse {
  std::string type;
  std::string error;  // parse failure reason, when not empty
  std::string key_bytes;
};

PublicParse parse_public_line(std::string_view text) {
  PublicParse out;
  text = trim(text);
  auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) {
    out.error = "the line has no key data after the key type";
    return out;
  }
  std::string_view type = text.substr(0, space);
  std::string_view rest = trim(text.substr(space));
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = base64_decode_strict(b64);
  if (!blob) {
    out.error = "the key data is not Base64: " + blob.error();
    return out;
  }
  Reader r(*blob);
  std::string_view inner;
  if (!r.string(inner)) {
    out.error = "the key data is truncated";
    return out;
  }
  if (inner != type) {
    out.error = "the key type " + std::string(type) + " does not match the key data's type " + std::string(inner);
    return out;
  }
  out.type = std::string(type);
  if (type == ed25519_name) {
    std::string_view key;
    if (!r.string(key) || !r.rest().empty()) {
      out.error = "the Ed25519 key data is malformed";
      return out;
    }
    if (key.size() != 32) {
      out.error = "the Ed25519 key is " + std::to_string(key.size()) + " bytes, expected 32";
      return out;
    }
    out.key_bytes = std::string(key);
  }
  return out;
}

PublicKey to_key(std::string_view bytes) {
  PublicKey k;
  std::memcpy(k.bytes.data(), bytes.data(), 32);
  return k;
}

bool valid_point(const PublicKey& key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.bytes.data()) == 1;
}

}  // namespace

KeyPair KeyPair::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  KeyPair pair;
  pair.seed_ = seed;
  crypto_sign_seed_keypair(pair.public_.bytes.data(), pair.secret_.data(), seed.data());
  return pair;
}

KeyPair::KeyPair(const KeyPair& other) = default;
KeyPair& KeyPair::operator=(const KeyPair& other) = default;

KeyPair::~KeyPair() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

std::array<std::uint8_t, 64> KeyPair::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(digest, sizeof digest);
}

std::string base64_encode(const std::uint8_t* bytes, std::size_t size) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  ensure_sodium();
  if (text.size() % 4 != 0) return fail("invalid Base64 length");
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64 encoding");
  }
  out.resize(len);
  return out;
}

json sort_json_keys(const json& value) {
  // json keeps its members in a std::map ordered by unsigned bytes already; a copy is sorted.
  return value;
}

Result<std::string> canonical_json(const json& value) { return canonical(value); }
Result<std::string> canonical_json(const ordered_json& value) { return canonical(value); }

std::string key_fingerprint_of_public(const PublicKey& key) {
  return sha256_hex(as_view(key.bytes.data(), key.bytes.size())).substr(0, fingerprint_length);
}

std::string key_fingerprint(const KeyPair& pair) { return key_fingerprint_of_public(pair.public_key()); }

bool valid_fingerprint(std::string_view fingerprint) {
  return fingerprint.size() == fingerprint_length &&
         std::all_of(fingerprint.begin(), fingerprint.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> openssh_private_text(const KeyPair& pair, std::string_view comment) {
  std::uint32_t check = 0;
  if (::getentropy(&check, sizeof check) != 0) return fail(os_error_text(errno));
  const auto& pk = pair.public_key();
  std::string secret_part;
  put_u32(secret_part, check);
  put_u32(secret_part, check);
  put_string(secret_part, ed25519_name);
  put_string(secret_part, as_view(pk.bytes.data(), pk.bytes.size()));
  std::string sk;
  sk.reserve(64);
  sk.append(as_view(pair.seed().data(), pair.seed().size()));
  sk.append(as_view(pk.bytes.data(), pk.bytes.size()));
  put_string(secret_part, sk);
  sodium_memzero(sk.data(), sk.size());
  put_string(secret_part, comment);
  for (char pad = 1; secret_part.size() % 8 != 0; ++pad) secret_part += pad;

  std::string blob(private_magic);
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, public_blob(pk));
  put_string(blob, secret_part);
  sodium_memzero(secret_part.data(), secret_part.size());

  std::string b64 = base64_encode(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  sodium_memzero(blob.data(), blob.size());
  std::string text(private_begin);
  text += '\n';
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    text.append(b64, i, 70);
    text += '\n';
  }
  sodium_memzero(b64.data(), b64.size());
  text += private_end;
  text += '\n';
  return text;
}

Result<KeyPair> parse_openssh_private(std::string_view text) {
  auto bad = [](std::string why) { return fail("Failed to parse signing key (expected OpenSSH format): " + why); };
  auto not_ed25519 = [](std::string found) {
    return fail("Signing key is not Ed25519 (found " + found + "). Regenerate with ssh-keygen -t ed25519.");
  };
  std::string_view body = trim(text);
  if (body.substr(0, private_begin.size()) != private_begin) return bad("no \"" + std::string(private_begin) + "\" line");
  body.remove_prefix(private_begin.size());
  auto end_at = body.find(private_end);
  if (end_at == std::string_view::npos) return bad("no \"" + std::string(private_end) + "\" line");
  if (!trim(body.substr(end_at + private_end.size())).empty()) return bad("text after the end line");
  auto decoded = base64_decode_lenient(body.substr(0, end_at));
  if (!decoded) return bad(decoded.error());
  std::string blob = std::move(decoded.value());
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{blob};

  Reader r(blob);
  std::string_view magic, cipher, kdf, kdf_options, pub, secret;
  std::uint32_t count = 0;
  if (!r.raw(private_magic.size(), magic) || magic != private_magic) return bad("not an openssh-key-v1 key");
  if (!r.string(cipher) || !r.string(kdf) || !r.string(kdf_options) || !r.u32(count)) return bad("truncated header");
  if (count != 1) return bad("the file holds " + std::to_string(count) + " keys, expected 1");
  if (!r.string(pub) || !r.string(secret)) return bad("truncated key");
  if (cipher != "none" || kdf != "none") {
    return not_ed25519("an encrypted " + blob_type(pub) + " key (" + std::string(cipher) + ")");
  }
  if (secret.size() % 8 != 0) return bad("the private section is not padded");
  Reader s(secret);
  std::uint32_t check1 = 0, check2 = 0;
  std::string_view type, pk, sk, comment;
  if (!s.u32(check1) || !s.u32(check2) || !s.string(type)) return bad("truncated private section");
  if (check1 != check2) return bad("the check numbers of the private section differ");
  if (type != ed25519_name) return not_ed25519("a " + std::string(type) + " key");
  if (!s.string(pk) || !s.string(sk) || !s.string(comment)) return bad("truncated Ed25519 key");
  if (pk.size() != 32 || sk.size() != 64) return bad("the Ed25519 key has the wrong length");
  std::string_view padding = s.rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) return bad("the private section's padding is wrong");
  }
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), sk.data(), 32);
  KeyPair pair = KeyPair::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return pair;
}

std::string openssh_public_line(const PublicKey& key, std::string_view comment) {
  std::string blob = public_blob(key);
  std::string line(ed25519_name);
  line += ' ';
  line += base64_encode(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  line += ' ';
  line += comment;
  return line;
}

Result<PublicKey> parse_openssh_public(std::string_view text) {
  if (trim(text).empty()) return fail("Public key file is empty");
  PublicParse p = parse_public_line(text);
  if (!p.error.empty()) return fail("Failed to parse public key (expected OpenSSH format): " + p.error);
  if (p.type != ed25519_name) return fail("Public key is not Ed25519");
  PublicKey key = to_key(p.key_bytes);
  if (!valid_point(key)) return fail("Public key is not a valid Ed25519 key: not a point of the curve's main group");
  return key;
}

Result<KeyPair> signing_key_from_value(std::string_view value) {
  std::string_view answer = trim(value);
  if (answer.empty()) return fail("Signing key is empty: keychain entry exists but has no value.");
  bool all_hex = answer.size() >= 32 && std::all_of(answer.begin(), answer.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                 });
  if (!all_hex) return parse_openssh_private(answer);
  if (answer.size() % 2 != 0) {
    return fail("Signing key is hex-encoded but failed to decode: an odd number of hex digits (" +
                std::to_string(answer.size()) + ")");
  }
  std::string bytes(answer.size() / 2, '\0');
  ensure_sodium();
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), answer.data(), answer.size(), nullptr,
                     &len, nullptr) != 0) {
    return fail("Signing key is hex-encoded but failed to decode: not hex");
  }
  auto pair = parse_openssh_private(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return pair;
}

Result<KeyPair> get_signing_key(SecretStore& store) {
  auto value = store.read(std::string(key_service), std::string(key_account));
  if (!value) {
    return fail("Signing key not found in Keychain. Run project init to generate the keypair. (" + value.error() + ")");
  }
  if (!value->has_value()) {
    return fail(
        "Signing key not found in Keychain. Run project init to generate the keypair. (no item for service \"" +
        std::string(key_service) + "\", account \"" + std::string(key_account) + "\")");
  }
  auto pair = signing_key_from_value(**value);
  sodium_memzero((*value)->data(), (*value)->size());
  return pair;
}

std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

fs::path signers_dir(const fs::path& project) { return project / ".murn" / "keys" / "signers"; }

Result<fs::path> signer_key_path(const fs::path& project, std::string_view fingerprint) {
  if (!valid_fingerprint(fingerprint)) {
    return fail("Not a valid signer fingerprint: expected " + std::to_string(fingerprint_length) +
                " lowercase hex characters. This receipt names a signer that no MURN key could have produced, so no "
                "key was looked up.");
  }
  return signers_dir(project) / (std::string(fingerprint) + ".pem");
}

Result<PublicKey> load_signer_key(const fs::path& project, std::string_view fingerprint) {
  auto path = signer_key_path(project, fingerprint);
  if (!path) return fail(path.error());
  auto text = read_text(*path);
  if (!text) return fail("Failed to read signer key " + quoted(*path) + ": " + text.error());
  return parse_openssh_public(trim(*text));
}

Result<std::string> write_signer_key(const fs::path& project, const PublicKey& key) {
  std::string fingerprint = key_fingerprint_of_public(key);
  fs::path path = signers_dir(project) / (fingerprint + ".pem");
  std::string line = openssh_public_line(key, key_comment);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(signers_dir(project), ec);
    if (ec) return fail("Failed to create " + quoted(signers_dir(project)) + ": " + os_error_text(ec.value()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("Failed to write signer key to " + quoted(path) + ": " + os_error_text(errno));
    out << line;
    out.close();
    if (!out) return fail("Failed to write signer key to " + quoted(path) + ": " + os_error_text(errno));
    return fingerprint;
  }
  auto existing = read_text(path);
  if (!existing) return fail("Failed to read existing signer file " + quoted(path) + ": " + existing.error());
  if (trim(*existing) == trim(line)) return fingerprint;
  return fail("Signer file " + quoted(path) +
              " already exists with DIFFERENT contents. MURN has written nothing. The filename is the fingerprint of "
              "the key it should contain, so this cannot happen by accident. Do not overwrite it.");
}

Status seed_project_anchor(const fs::path& project, const PublicKey& key) {
  auto fingerprint = write_signer_key(project, key);
  if (!fingerprint) return fail(fingerprint.error());
  auto path = signer_key_path(project, *fingerprint);
  if (!path) return fail(path.error());
  std::string lines = std::string(tag::general) + "SEEDED this project's signer key at " + quoted(*path) + "\n" +
                      std::string(tag::general) + "  fingerprint: " + *fingerprint + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
  return {};
}

Result<bool> verify_project_anchor(const fs::path& project, const PublicKey& key) {
  fs::path path = signers_dir(project) / (key_fingerprint_of_public(key) + ".pem");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  auto text = read_text(path);
  if (!text) return fail("Failed to read signer key " + quoted(path) + ": " + text.error());
  auto held = parse_openssh_public(trim(*text));
  if (!held) return fail(held.error());
  if (*held == key) return false;
  return fail("Signer file " + quoted(path) +
              " is named for this key's fingerprint but contains a DIFFERENT key. MURN has written nothing.");
}

Result<PublicKey> load_public_key_from(const fs::path& project) {
  fs::path path = project / ".murn" / "keys" / "murn-public.pem";
  auto text = read_text(path);
  if (!text) return fail("Failed to read public key from " + quoted(path) + ": " + text.error());
  std::string_view line = trim(*text);
  if (line.empty()) return fail("Public key file is empty");
  PublicParse p = parse_public_line(line);
  if (!p.error.empty()) return fail("Failed to parse public key (expected OpenSSH format): " + p.error);
  if (p.type != ed25519_name) {
    return fail("Public key is not Ed25519 (found variant: " + p.type + "). Regenerate with ssh-keygen -t ed25519.");
  }
  PublicKey key = to_key(p.key_bytes);
  if (!valid_point(key)) return fail("Invalid Ed25519 public key: not a point of the curve's main group");
  return key;
}

Status verify_signature(const PublicKey& key, std::string_view message, const std::array<std::uint8_t, 64>& sig) {
  ensure_sodium();
  // S must lie below the group order L (little-endian); libsodium refuses it too, but says nothing.
  static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {
    if (sig[32 + i] < order[i]) break;
    if (sig[32 + i] > order[i] || i == 0) return fail("signature error: the scalar S is not below the group order");
  }
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.bytes.data()) != 0) {
    return fail("signature error: Verification equation was not satisfied");
  }
  return {};
}

}  // namespace murn::signing
