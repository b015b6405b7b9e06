#pragma once
// The signature that every downloaded update must carry, in the minisign
// format (Ed25519), checked against the update key compiled into the program.
//
// The update key is the standard base64 of a two-line public-key file:
//   "untrusted comment: …"
//   base64 of "Ed" + 8-byte key id + 32-byte Ed25519 public key
//
// The feed's "signature" is the standard base64 of a four-line signature file:
//   "untrusted comment: …"
//   base64 of the algorithm ("Ed": the file itself is signed; "ED": its
//     BLAKE2b-512 digest is) + 8-byte key id + 64-byte signature
//   "trusted comment: " + text
//   base64 of the 64-byte global signature over the signature bytes followed
//     by the trusted comment's text
//
// An update is genuine when both key ids are the same, the signature verifies
// over the file (or its digest) and the global signature verifies over the
// signature and the trusted comment, all with the update key. Every failure is
// a sentence the page can show after "Update failed: ".
//
// The trusted comment binds the file to its version: among its fields,
// separated by tabs or spaces, one is "version:" + the version the file is
// (as `minisign -S -t "version:0.6.0<TAB>file:kelvara-time"` writes it). An
// update is installed only under the version its signature names, so a
// genuine older file cannot be offered as a newer version.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelvara {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

struct UpdateKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct UpdateSignature {
    bool prehashed = false;  // "ED": the signature is over the file's BLAKE2b-512 digest
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The failures, as the page shows them.
inline constexpr std::string_view kUpdateKeyUnreadable = "this build's update key cannot be read";
inline constexpr std::string_view kUpdateSignatureUnreadable = "the update's signature cannot be read";
inline constexpr std::string_view kUpdateSignatureAlgorithm = "the update's signature uses an unknown algorithm";
inline constexpr std::string_view kUpdateOtherKey = "the update was signed with another key than this build's update key";
inline constexpr std::string_view kUpdateSignatureMismatch = "the update's signature does not match the update key";
// The global signature: the trusted comment was changed, or the whole
// signature was made with another key.
inline constexpr std::string_view kUpdateCommentMismatch = "the update's trusted comment does not match the update key";
inline constexpr std::string_view kUpdateVersionUnsigned =
    "the update's signature does not name the version it was signed for";

Result<UpdateKey> read_update_key(std::string_view base64_text);
Result<UpdateSignature> read_update_signature(std::string_view base64_text);

// What can be checked before the file is there: the key ids and the global
// signature. A download is not worth starting when this fails.
Result<void> check_update_signature(const UpdateKey& key, const UpdateSignature& signature);

// A version as a feed or a signature may write it, "v1.2.3" or "V1.2.3",
// without that leading letter: "1.2.3".
std::string_view bare_version(std::string_view version);

// The versions that the "version:" fields of a trusted comment name, in order.
std::vector<std::string_view> signed_versions(std::string_view trusted_comment);

// Whether the signature was made for the version the feed offers: every
// "version:" field names it, and there is at least one. A leading "v" on
// either side is not part of the version. Meaningful only once the trusted
// comment is known to be genuine (check_update_signature).
Result<void> check_signed_version(const UpdateSignature& signature, std::string_view offered_version);

// The signature over the file: `file` is its whole content. For a prehashed
// signature the digest may be given instead (verify_update_digest), so a large
// file need not be held in memory.
Result<void> verify_update_file(const UpdateKey& key, const UpdateSignature& signature,
                                std::span<const std::uint8_t> file);
// Only for a prehashed signature; a plain one fails with its reason.
Result<void> verify_update_digest(const UpdateKey& key, const UpdateSignature& signature,
                                  const Blake2b512Digest& digest);

// Everything at once, from the two base64 texts: the key, the signature, its
// version, both signatures over `file`.
Result<void> verify_update(std::string_view key_text, std::string_view signature_text,
                           std::string_view offered_version, std::span<const std::uint8_t> file);

// BLAKE2b-512 over data that arrives piece by piece.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void add(std::span<const std::uint8_t> data);
    // None when the digest could not be computed. Once only.
    std::optional<Blake2b512Digest> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace kelvara
