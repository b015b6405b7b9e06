#pragma once
// Signs updates the way the maker's release step does, with a fresh Ed25519
// key of the test's own: the key and signature texts in the form the feed and
// the configuration carry them, the signature made for version 0.6.0. A signature is built from parts that a test
// may alter first, to make every kind of damaged signature.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater/update_signature.h"
#include "support/base64.h"

namespace kelvara::testing {

inline std::string base64_of(std::string_view text) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The parts of one signature file, as written.
struct SignatureParts {
    std::string untrusted_line = "untrusted comment: signature from the test key";
    std::string algorithm = "ED";
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_prefix = "trusted comment: ";
    std::string trusted_comment = "timestamp:1767225600\tfile:kelvara-time\tversion:0.6.0";
    std::array<std::uint8_t, 64> global_signature{};
    std::size_t record_cut = 0;  // bytes cut from the end of the signature record
    std::string line_end = "\n";

    // The base64 text the feed carries.
    std::string text() const {
        std::vector<std::uint8_t> record(algorithm.begin(), algorithm.end());
        record.insert(record.end(), key_id.begin(), key_id.end());
        record.insert(record.end(), signature.begin(), signature.end());
        record.resize(record.size() - record_cut);
        const std::string file = untrusted_line + line_end + base64_encode(record.data(), record.size()) + line_end +
                                 trusted_prefix + trusted_comment + line_end +
                                 base64_encode(global_signature.data(), global_signature.size()) + line_end;
        return base64_of(file);
    }
};

class TestSigner {
public:
    TestSigner() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (!key) throw std::runtime_error("no Ed25519 key");
        key_.reset(key);
        std::size_t size = public_key_.size();
        EVP_PKEY_get_raw_public_key(key, public_key_.data(), &size);
        RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
    }

    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

    // The base64 of the two-line public-key file, as the configuration holds it.
    std::string key_text() const {
        std::vector<std::uint8_t> record = {'E', 'd'};
        record.insert(record.end(), key_id_.begin(), key_id_.end());
        record.insert(record.end(), public_key_.begin(), public_key_.end());
        return base64_of("untrusted comment: minisign public key of the test\n" +
                         base64_encode(record.data(), record.size()) + "\n");
    }

    std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const {
        std::array<std::uint8_t, 64> out{};
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t size = out.size();
        static const std::uint8_t kNothing = 0;
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), out.data(), &size, message.empty() ? &kNothing : message.data(),
                           message.size()) != 1)
            throw std::runtime_error("signing failed");
        return out;
    }

    // A genuine signature of `file`: "ED" signs its BLAKE2b-512, "Ed" the file.
    SignatureParts sign_parts(std::span<const std::uint8_t> file, bool prehashed = true) const {
        SignatureParts parts;
        parts.algorithm = prehashed ? "ED" : "Ed";
        parts.key_id = key_id_;
        if (prehashed) {
            Blake2b512 hash;
            hash.add(file);
            const auto digest = hash.finish();
            parts.signature = sign_raw(*digest);
        } else {
            parts.signature = sign_raw(file);
        }
        resign_comment(parts);
        return parts;
    }
    std::string sign(std::span<const std::uint8_t> file, bool prehashed = true) const {
        return sign_parts(file, prehashed).text();
    }

    // The global signature over the parts' signature and trusted comment.
    void resign_comment(SignatureParts& parts) const {
        std::vector<std::uint8_t> message(parts.signature.begin(), parts.signature.end());
        message.insert(message.end(), parts.trusted_comment.begin(), parts.trusted_comment.end());
        parts.global_signature = sign_raw(message);
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace kelvara::testing
