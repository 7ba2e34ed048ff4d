// Signing and hashing: SHA-256, the canonical JSON text that receipts are signed over and plans are
// hashed over, the installation's Ed25519 key in its OpenSSH text forms, key fingerprints, and the
// signer files a project keeps (".murn/keys/signers/{fingerprint}.pem"). No state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "murn/json.h"
#include "murn/result.h"

namespace murn {
class SecretStore;
}

namespace murn::signing {

namespace fs = std::filesystem;

// The keyring item that holds the installation's private key, and the comment of its key texts.
inline constexpr std::string_view key_service = "murn-moonrake-signing-key";
inline constexpr std::string_view key_account = "murn";
inline constexpr std::string_view key_comment = "murn-moonrake-signing-key";
inline constexpr std::size_t fingerprint_length = 16;

struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 key pair rebuilt from its 32-byte seed. The secret half is wiped when it goes away.
class KeyPair {
 public:
  static KeyPair from_seed(const std::array<std::uint8_t, 32>& seed);
  KeyPair(const KeyPair&);
  KeyPair& operator=(const KeyPair&);
  ~KeyPair();

  const PublicKey& public_key() const { return public_; }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  // The 64-byte detached signature of `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  KeyPair() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> secret_{};  // libsodium's seed || public key
  PublicKey public_;
};

// 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);

// Standard padded Base64 (RFC 4648), and its strict reading: a length that is a multiple of 4, only
// the alphabet, "=" only at the end, no white space. Fails with "invalid Base64 length" or
// "invalid Base64 encoding".
std::string base64_encode(const std::uint8_t* bytes, std::size_t size);
Result<std::string> base64_decode_strict(std::string_view text);

// A deep copy with every object's members in ascending bytewise key order.
json sort_json_keys(const json& value);

// The canonical text: no white space, keys in bytewise order at every depth, the fixed string
// escapes, integers plain, other numbers in shortest round-trip form. Fails only with
// "Failed to serialize receipt to JSON: {}" (a string that is not UTF-8, a number that is not finite).
Result<std::string> canonical_json(const json& value);
Result<std::string> canonical_json(const ordered_json& value);

// The fingerprint: the first 16 hex characters of the SHA-256 of the 32 public-key bytes.
std::string key_fingerprint(const KeyPair& pair);
std::string key_fingerprint_of_public(const PublicKey& key);
bool valid_fingerprint(std::string_view fingerprint);

// The unencrypted OpenSSH private-key text of the pair (armoured, LF line ends, final LF).
// Takes 4 check bytes from the system's random source; fails with that source's reason.
Result<std::string> openssh_private_text(const KeyPair& pair, std::string_view comment);

// Reads an OpenSSH private-key text. Fails with "Failed to parse signing key (expected OpenSSH
// format): {}" or "Signing key is not Ed25519 (found {}). Regenerate with ssh-keygen -t ed25519."
// (another algorithm, or an encrypted key).
Result<KeyPair> parse_openssh_private(std::string_view text);

// "ssh-ed25519 {base64 blob} {comment}", no line break.
std::string openssh_public_line(const PublicKey& key, std::string_view comment);

// The Ed25519 key of one OpenSSH public-key line. Fails with "Public key file is empty",
// "Failed to parse public key (expected OpenSSH format): {}", "Public key is not Ed25519" or
// "Public key is not a valid Ed25519 key: {}".
Result<PublicKey> parse_openssh_public(std::string_view text);

// The installation's key pair from the keyring item (the value may also be in the hex form some
// tools print). Blocks until the keyring answers. Fails with the texts of the signing-key reader.
Result<KeyPair> get_signing_key(SecretStore& store);
// Reading a stored value, without the keyring (the steps after the keyring answered).
Result<KeyPair> signing_key_from_value(std::string_view value);

// A path between quotation marks with quotation marks and reverse solidi escaped.
std::string quoted(const fs::path& path);

fs::path signers_dir(const fs::path& project);
// Fails with "Not a valid signer fingerprint: ..." before any file is looked at.
Result<fs::path> signer_key_path(const fs::path& project, std::string_view fingerprint);
Result<PublicKey> load_signer_key(const fs::path& project, std::string_view fingerprint);
// Publishes the key's signer file; never overwrites a file with different contents.
// Answers the fingerprint.
Result<std::string> write_signer_key(const fs::path& project, const PublicKey& key);
// write_signer_key, then the "SEEDED" log lines.
Status seed_project_anchor(const fs::path& project, const PublicKey& key);
// True when the project has no signer file for this key yet, false when it holds this very key;
// fails when the file cannot be read or holds another key.
Result<bool> verify_project_anchor(const fs::path& project, const PublicKey& key);
// The key of the older ".murn/keys/murn-public.pem", only read for receipts that name no signer.
Result<PublicKey> load_public_key_from(const fs::path& project);

// Strict Ed25519 verification. Fails with the verifier's description, "signature error: {cause}".
Status verify_signature(const PublicKey& key, std::string_view message, const std::array<std::uint8_t, 64>& sig);

}  // namespace murn::signing
