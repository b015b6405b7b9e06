// The update signature: genuine signatures of both kinds verify, every kind
// of damage is refused with its reason, and the reader agrees with the real
// minisign tool in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "shell/updater/update_signature.h"
#include "shell/shell_test_env.h"
#include "update_signing.h"

namespace kelvara {
namespace {

using testing::base64_of;
using testing::bytes_of;
using testing::SignatureParts;
using testing::TestSigner;

// Some bytes that look like a program: every byte value, and more than one
// BLAKE2b block.
std::string program_bytes() {
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // "ELF" is one.
    std::string bytes = "\x7f" "ELF";
    // 7 and 256 share no factor, so any 256 consecutive values of i produce every byte value once.
    // With the four leading bytes the result is 1004 bytes: seven full 128-byte BLAKE2b blocks and
    // a partial one of 108.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 % 256);
    return bytes;
}

// Success becomes the empty string, so one comparison covers both the cases that must verify and
// those that must fail with a given text.
std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().text(); }

// The version every case offers; the test signer signs for it.
constexpr std::string_view kOffered = "0.6.0";

// Every case runs against a prehashed and a plain signature and must give the same error for both,
// so a check that exists on only one of the two paths shows up here.
TEST(UpdateSignature, GenuineAndDamagedSignatures) {
    const TestSigner signer;
    const TestSigner stranger;
    struct Case {
        const char* name;
        // Alters the parts, the file, or the finished texts; then the expected error ("" for none).
        std::function<void(SignatureParts&, std::string& file)> parts;
        // Runs after the parts have been joined and encoded, for damage that the parts cannot
        // express: a broken outer base64 layer or a bad public key.
        std::function<void(std::string& signature_text, std::string& key_text)> texts;
        std::string_view expected;
    };
    // Signed anew with this trusted comment.
    const auto signed_with = [&signer](std::string comment) {
        // The comment is captured by value because the returned function outlives the parameter.
        // The signer is captured by reference and must live as long as the table does.
        return [&signer, comment](SignatureParts& p, std::string&) {
            p.trusted_comment = comment;
            // With the global signature made anew, the changed comment is genuine, so the outcome
            // depends on the version it names and not on kUpdateCommentMismatch.
            signer.resign_comment(p);
        };
    };
    // An entry may leave either function null, and the loop then skips that step. Where several
    // things are wrong at once, the expected error also fixes which check comes first, so
    // reordering the checks in the verifier can fail cases here.
    const Case cases[] = {
        {"genuine", nullptr, nullptr, ""},
        {"lines ending in CR LF", [](SignatureParts& p, std::string&) { p.line_end = "\r\n"; }, nullptr, ""},
        {"a byte of the file changed", [](SignatureParts&, std::string& f) { f[100] ^= 0x01; }, nullptr,
         kUpdateSignatureMismatch},
        {"the file one byte short", [](SignatureParts&, std::string& f) { f.pop_back(); }, nullptr,
         kUpdateSignatureMismatch},
        {"the trusted comment changed", [](SignatureParts& p, std::string&) { p.trusted_comment += " "; }, nullptr,
         kUpdateCommentMismatch},
        {"the signed version changed afterwards",
         [](SignatureParts& p, std::string&) { p.trusted_comment.replace(p.trusted_comment.find("0.6.0"), 5, "0.7.0"); },
         nullptr, kUpdateCommentMismatch},
        {"signed for the version in space-separated fields, with a leading v", signed_with("version:v0.6.0 file:x"),
         nullptr, ""},
        {"signed with no version", signed_with("timestamp:1767225600\tfile:kelvara-time"), nullptr,
         kUpdateVersionUnsigned},
        {"a field that only ends like the version field", signed_with("oldversion:0.6.0"), nullptr,
         kUpdateVersionUnsigned},
        {"an empty trusted comment", signed_with(""), nullptr, kUpdateVersionUnsigned},
        {"signed for an older version", signed_with("timestamp:1767225600\tversion:0.5.0"), nullptr,
         "the update's signature is for version 0.5.0, not for the offered version 0.6.0"},
        {"two versions named", signed_with("version:0.6.0\tversion:0.5.9"), nullptr,
         "the update's signature is for version 0.5.9, not for the offered version 0.6.0"},
        {"another key id", [](SignatureParts& p, std::string&) { p.key_id[7] ^= 0x80; }, nullptr, kUpdateOtherKey},
        {"signed by another key under this key's id",
         [&](SignatureParts& p, std::string& f) {
             // The stranger signs the same bytes in the same form, but the parts keep the signer's
             // key id, so the key id check passes. Both signatures are then wrong for the key, and
             // the expected comment error shows that the global signature is judged before the
             // file's own.
             const auto forged = stranger.sign_parts(bytes_of(f), p.algorithm == "ED");
             p.signature = forged.signature;
             p.global_signature = forged.global_signature;
         },
         nullptr, kUpdateCommentMismatch},
        {"the algorithm switched", [](SignatureParts& p, std::string&) { p.algorithm = p.algorithm == "ED" ? "Ed" : "ED"; },
         nullptr, kUpdateSignatureMismatch},
        {"an unknown algorithm", [](SignatureParts& p, std::string&) { p.algorithm = "Eb"; }, nullptr,
         kUpdateSignatureAlgorithm},
        {"a short signature record", [](SignatureParts& p, std::string&) { p.record_cut = 1; }, nullptr,
         kUpdateSignatureUnreadable},
        {"no trusted comment line", [](SignatureParts& p, std::string&) { p.trusted_prefix = "comment: "; }, nullptr,
         kUpdateSignatureUnreadable},
        {"no untrusted comment line", [](SignatureParts& p, std::string&) { p.untrusted_line = "signature"; }, nullptr,
         kUpdateSignatureUnreadable},
        {"the base64 cut short", nullptr, [](std::string& s, std::string&) { s.pop_back(); }, kUpdateSignatureUnreadable},
        {"white space after the base64", nullptr, [](std::string& s, std::string&) { s += "\n"; },
         kUpdateSignatureUnreadable},
        {"not base64", nullptr, [](std::string& s, std::string&) { s = "not a signature!"; }, kUpdateSignatureUnreadable},
        {"the base64 of something else", nullptr, [](std::string& s, std::string&) { s = base64_of("c2ln"); },
         kUpdateSignatureUnreadable},
        {"an empty signature", nullptr, [](std::string& s, std::string&) { s.clear(); }, kUpdateSignatureUnreadable},
        {"a key that is not base64", nullptr, [](std::string&, std::string& k) { k = "RWQ*"; }, kUpdateKeyUnreadable},
        {"a key file with a third line", nullptr,
         [](std::string&, std::string& k) {
             // The first two lines have the shape of a key file, so the extra line is what the
             // reader has to object to.
             k = base64_of("untrusted comment: key\nRWQrtxOGBawuSc4Pt5XZxpXy7Z1RcctRdjQEjMqoJFUlqMpGA+nzLDdi\nextra\n");
         },
         kUpdateKeyUnreadable},
        {"a key of another algorithm", nullptr,
         [](std::string&, std::string& k) {
             // 42 bytes is the right length for a key record: 2 for the algorithm, 8 for the key
             // id and 32 for the key. Only the algorithm letters "Ex" instead of "Ed" are left to
             // refuse.
             std::vector<std::uint8_t> record(42, 0);
             record[0] = 'E';
             record[1] = 'x';
             k = base64_of("untrusted comment: key\n" + base64_encode(record.data(), record.size()) + "\n");
         },
         kUpdateKeyUnreadable},
        {"a key record too short", nullptr,
         [](std::string&, std::string& k) { k = base64_of("untrusted comment: key\nRWQrtxOGBawuSc4P\n"); },
         kUpdateKeyUnreadable},
    };
    for (const bool prehashed : {true, false}) {
        for (const auto& c : cases) {
            // File, parts and texts are made afresh for each case, so damage from one case cannot
            // reach the next.
            std::string file = program_bytes();
            SignatureParts parts = signer.sign_parts(bytes_of(file), prehashed);
            // The signature already exists at this point. A case that alters the file therefore
            // leaves a signature over the old bytes, and one that alters the parts must do so
            // before text() joins them.
            if (c.parts) c.parts(parts, file);
            std::string signature_text = parts.text();
            std::string key_text = signer.key_text();
            if (c.texts) c.texts(signature_text, key_text);
            EXPECT_EQ(error_of(verify_update(key_text, signature_text, kOffered, bytes_of(file))), c.expected)
                << c.name << (prehashed ? " (prehashed)" : " (plain)");
        }
    }
}

// Covers the path where the file is hashed while it arrives and only the digest is left to check.
TEST(UpdateSignature, PrehashedSignaturesVerifyAgainstTheDigestAlone) {
    const TestSigner signer;
    const std::string file = program_bytes();
    const auto key = read_update_key(signer.key_text());
    ASSERT_TRUE(key);
    Blake2b512 hash;
    // 300 is not a multiple of the 128-byte block (two blocks and 44 bytes), so the hash has to
    // carry a partial block over to the second piece.
    hash.add(bytes_of(std::string_view(file).substr(0, 300)));  // as the download arrives, in pieces
    hash.add(bytes_of(std::string_view(file).substr(300)));
    const auto digest = hash.finish();
    ASSERT_TRUE(digest);

    const auto prehashed = read_update_signature(signer.sign(bytes_of(file), true));
    ASSERT_TRUE(prehashed);
    EXPECT_EQ(error_of(verify_update_digest(*key, *prehashed, *digest)), "");
    auto other = *digest;
    // One flipped bit is enough, and the digest keeps its length.
    other[0] ^= 1;
    EXPECT_EQ(error_of(verify_update_digest(*key, *prehashed, other)), kUpdateSignatureMismatch);
    // A plain signature needs the file itself.
    const auto plain = read_update_signature(signer.sign(bytes_of(file), false));
    // The plain signature is genuine and readable, so the mismatch below comes from checking it
    // against a digest instead of the file.
    ASSERT_TRUE(plain);
    EXPECT_EQ(error_of(verify_update_digest(*key, *plain, *digest)), kUpdateSignatureMismatch);
}

// Reads the key carried by the test context's configuration, and prints the reader's reason if it
// is refused.
TEST(UpdateSignature, TheBuiltInUpdateKeyIsReadable) {
    const auto key = read_update_key(testing::test_context().config.update_feed.public_key);
    ASSERT_TRUE(key) << key.error();
}

// --- the real tool -----------------------------------------------------------

bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// The temporary stream closes at the end of the statement, so the data is on file before a command
// started afterwards reads it. Binary mode keeps the bytes as they are.
void write_file(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string decoded(std::string_view base64_text) {
    // Text that is not strict base64 yields an empty string rather than an error, so a caller
    // would then write an empty file.
    const auto bytes = base64_decode_strict(base64_text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Standard input is empty, so a tool that asks a question gets end of file instead of hanging the
// test. Zero means the command succeeded.
int run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }

TEST(UpdateSignature, AgreesWithTheMinisignTool) {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    const testing::TempDir dir;
    const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
    // -W makes a key without a password, which lets the later signing commands run unattended.
    ASSERT_EQ(run("minisign -G -W -p " + at("key.pub") + " -s " + at("key.sec")), 0);
    // The configuration form is the base64 of the whole key file, comment line included, not just
    // of its key line.
    const std::string key_text = base64_of(testing::read_file(dir.path() / "key.pub"));
    std::string file = program_bytes();
    write_file(dir.path() / "update", file);

    // Signed by the tool, in its default (prehashed) and its legacy (plain)
    // form, with the version among the trusted comment's tab-separated fields.
    const std::string comment = " -t \"$(printf 'version:0.6.0\\tfile:kelvara-time')\"";
    ASSERT_EQ(run("minisign -S -s " + at("key.sec") + " -m " + at("update") + " -x " + at("update.ED") + comment), 0);
    // -l selects the legacy form, which signs the file itself instead of its hash.
    ASSERT_EQ(run("minisign -S -l -s " + at("key.sec") + " -m " + at("update") + " -x " + at("update.Ed") + comment),
              0);
    for (const char* name : {"update.ED", "update.Ed"}) {
        const std::string signature_text = base64_of(testing::read_file(dir.path() / name));
        EXPECT_EQ(error_of(verify_update(key_text, signature_text, kOffered, bytes_of(file))), "") << name;
        // The same genuine signature is refused as soon as the offer claims another version, and
        // the message names both.
        EXPECT_EQ(error_of(verify_update(key_text, signature_text, "0.6.1", bytes_of(file))),
                  "the update's signature is for version 0.6.0, not for the offered version 0.6.1")
            << name;
        std::string changed = file;
        changed[0] = 'x';
        EXPECT_EQ(error_of(verify_update(key_text, signature_text, kOffered, bytes_of(changed))),
                  kUpdateSignatureMismatch)
            << name;
    }
    // The tool's own trusted comment names no version: such a file is never installed.
    ASSERT_EQ(run("minisign -S -s " + at("key.sec") + " -m " + at("update") + " -x " + at("update.plain")), 0);
    EXPECT_EQ(error_of(verify_update(key_text, base64_of(testing::read_file(dir.path() / "update.plain")), kOffered,
                                     bytes_of(file))),
              kUpdateVersionUnsigned);

    // Signed here, checked by the tool: the signatures this suite builds are the real format.
    const TestSigner signer;
    // The tool reads the plain two-line key file, so the outer base64 layer is removed first, as
    // it is for the signature below.
    write_file(dir.path() / "test.pub", decoded(signer.key_text()));
    for (const bool prehashed : {true, false}) {
        write_file(dir.path() / "test.sig", decoded(signer.sign(bytes_of(file), prehashed)));
        // -H makes the tool insist on a prehashed signature. Without that flag in the prehashed
        // round, a signature built in the wrong form could still pass.
        EXPECT_EQ(run(std::string("minisign -V ") + (prehashed ? "-H " : "") + "-p " + at("test.pub") + " -m " +
                      at("update") + " -x " + at("test.sig")),
                  0)
            << (prehashed ? "prehashed" : "plain");
    }
}

}  // namespace
}  // namespace kelvara
