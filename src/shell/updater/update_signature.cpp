/*
 * Reads minisign keys and signatures and checks an update against them with OpenSSL. Both texts go
 * through base64 twice: once for the whole file and once for the records on its lines. The parsed
 * values then pass through separate checks for the signed comment, the version and the file, and
 * `verify_update` runs these in the order they depend on each other. The first failure is returned
 * as a sentence. `Blake2b512` supplies the digest for prehashed signatures.
 */
#include "shell/updater/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/base64.h"

namespace kelvara {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The lines of a small text file: "\n" or "\r\n" ends a line, and a final line
// end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        // After "a\nb\n" nothing remains here, so the loop ends with two lines and not three.
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> decode_text(std::string_view base64_text) {
    const auto bytes = base64_decode_strict(base64_text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Copies N bytes, N being the size of the destination. Nothing is checked here: the caller must
// have made sure that `from` + N lies within `bytes`.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t from) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
    // in one call and not in pieces.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // An empty span may have a null pointer, so a real address is passed with length zero.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* data = message.empty() ? &kNothing : message.data();
    // OpenSSL can also return a negative value for an error, so only exactly 1 counts as verified.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace

Result<UpdateKey> read_update_key(std::string_view base64_text) {
    const auto text = decode_text(base64_text);
    if (!text) return unexpected(std::string(kUpdateKeyUnreadable));
    const auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return unexpected(std::string(kUpdateKeyUnreadable));
    const auto record = base64_decode_strict(lines[1]);
    // "Ed", the key id, the Ed25519 key.
    if (!record || record->size() != 2 + 8 + 32 || (*record)[0] != 'E' || (*record)[1] != 'd')
        return unexpected(std::string(kUpdateKeyUnreadable));
    UpdateKey key;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the key, which fill the 42 bytes tested
    // above.
    copy_into(key.key_id, *record, 2);
    copy_into(key.public_key, *record, 10);
    return key;
}

Result<UpdateSignature> read_update_signature(std::string_view base64_text) {
    const auto text = decode_text(base64_text);
    if (!text) return unexpected(std::string(kUpdateSignatureUnreadable));
    const auto lines = lines_of(*text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return unexpected(std::string(kUpdateSignatureUnreadable));
    const auto record = base64_decode_strict(lines[1]);
    const auto global = base64_decode_strict(lines[3]);
    // The exact sizes, 74 and 64 bytes, are what make the copies below stay in range. They are
    // tested before the algorithm, so a record of another length is reported as unreadable,
    // whatever its first letters are.
    if (!record || record->size() != 2 + 8 + 64 || !global || global->size() != 64)
        return unexpected(std::string(kUpdateSignatureUnreadable));
    UpdateSignature signature;
    if ((*record)[0] == 'E' && (*record)[1] == 'd') {
        signature.prehashed = false;
    } else if ((*record)[0] == 'E' && (*record)[1] == 'D') {
        signature.prehashed = true;
    } else {
        return unexpected(std::string(kUpdateSignatureAlgorithm));
    }
    copy_into(signature.key_id, *record, 2);
    copy_into(signature.signature, *record, 10);
    // An owned copy, since the line is a view into `text`, which ends with this function. The
    // prefix is left out because the global signature does not cover it.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

// Comparing the ids first gives a clearer message for a foreign key; the id by itself proves
// nothing, the proof is the signature check after it.
Result<void> check_update_signature(const UpdateKey& key, const UpdateSignature& signature) {
    if (key.key_id != signature.key_id) return unexpected(std::string(kUpdateOtherKey));
    // Rebuilds the signed message byte for byte: the 64 signature bytes, then the comment. A
    // comment of 30 bytes gives a message of 94. Because the file's signature is part of it, a
    // comment cannot be moved to another signature.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.public_key, signature.global_signature, signed_comment))
        return unexpected(std::string(kUpdateCommentMismatch));
    return {};
}

// Returns views into `trusted_comment`. For "version:0.6.0\tfile:kelvara-time" the first field
// gives "0.6.0" and the second is passed over. Separators in a row make empty fields, which do not
// match, while a bare "version:" adds an empty version.
std::vector<std::string_view> signed_versions(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::vector<std::string_view> versions;
    while (!trusted_comment.empty()) {
        const auto end = trusted_comment.find_first_of(" \t");
        const std::string_view field = trusted_comment.substr(0, end);
        if (field.starts_with(kField)) versions.push_back(field.substr(kField.size()));
        if (end == std::string_view::npos) break;
        trusted_comment.remove_prefix(end + 1);
    }
    return versions;
}

std::string_view bare_version(std::string_view version) {
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
    return version;
}

Result<void> check_signed_version(const UpdateSignature& signature, std::string_view offered_version) {
    const auto versions = signed_versions(signature.trusted_comment);
    if (versions.empty()) return unexpected(std::string(kUpdateVersionUnsigned));
    // One differing field is enough to fail, so a comment that names two versions fits neither.
    // The comparison is textual: "v0.6.0" equals "0.6.0", but "0.6.0+1" does not.
    for (const std::string_view version : versions) {
        if (bare_version(version) != bare_version(offered_version))
            return unexpected("the update's signature is for version " + std::string(bare_version(version)) +
                              ", not for the offered version " + std::string(bare_version(offered_version)));
    }
    return {};
}

Result<void> verify_update_file(const UpdateKey& key, const UpdateSignature& signature,
                                std::span<const std::uint8_t> file) {
    // The prehashed branch leaves the key id check to `verify_update_digest`; the plain branch
    // below does its own.
    if (signature.prehashed) {
        Blake2b512 hash;
        hash.add(file);
        const auto digest = hash.finish();
        if (!digest) return unexpected(std::string(kUpdateSignatureMismatch));
        return verify_update_digest(key, signature, *digest);
    }
    if (key.key_id != signature.key_id) return unexpected(std::string(kUpdateOtherKey));
    if (!ed25519_verify(key.public_key, signature.signature, file))
        return unexpected(std::string(kUpdateSignatureMismatch));
    return {};
}

Result<void> verify_update_digest(const UpdateKey& key, const UpdateSignature& signature,
                                  const Blake2b512Digest& digest) {
    // Keeps the two kinds apart: a plain signature over a 64-byte file would otherwise also verify
    // for a digest with the same bytes.
    if (!signature.prehashed) return unexpected(std::string(kUpdateSignatureMismatch));
    if (key.key_id != signature.key_id) return unexpected(std::string(kUpdateOtherKey));
    if (!ed25519_verify(key.public_key, signature.signature, digest))
        return unexpected(std::string(kUpdateSignatureMismatch));
    return {};
}

Result<void> verify_update(std::string_view key_text, std::string_view signature_text,
                           std::string_view offered_version, std::span<const std::uint8_t> file) {
    const auto key = read_update_key(key_text);
    if (!key) return forward_error(key);
    const auto signature = read_update_signature(signature_text);
    if (!signature) return forward_error(signature);
    // Must come before the version check, which reads the trusted comment: until the global
    // signature has verified, that text could have been written by anyone. The file comes last, as
    // its check has to go through the whole content.
    if (auto checked = check_update_signature(*key, *signature); !checked) return checked;
    if (auto bound = check_signed_version(*signature, offered_version); !bound) return bound;
    return verify_update_file(*key, *signature, file);
}

// --- BLAKE2b-512 -------------------------------------------------------------

struct Blake2b512::Context {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
    // True while the digest can still go on. A failed step clears it for good, so `add` needs no
    // result and the failure shows up in `finish`.
    bool ok = false;
};

Blake2b512::Blake2b512() : context_(std::make_unique<Context>()) {
    context_->ok = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defined here because `Context` is incomplete in the header, and `unique_ptr` needs the whole
// type to delete it.
Blake2b512::~Blake2b512() = default;

void Blake2b512::add(std::span<const std::uint8_t> data) {
    if (context_->ok && !data.empty())
        context_->ok = EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) == 1;
}

std::optional<Blake2b512Digest> Blake2b512::finish() {
    Blake2b512Digest digest{};
    unsigned int size = 0;
    const bool ok =
        context_->ok && EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &size) == 1 && size == digest.size();
    // Cleared whatever the outcome: a finalised context takes no more data, so later calls to
    // `add` do nothing and a second `finish` gives none.
    context_->ok = false;
    if (!ok) return std::nullopt;
    return digest;
}

}  // namespace kelvara
