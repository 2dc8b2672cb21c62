/*
 * Checks the minisign pieces the updater relies on: decoding a public key, parsing a signature
 * file, verifying signed bytes and the trusted comment, and finding a field in that comment. The
 * helper TestSigningKey writes key files and signatures. decode_minisign_public_key takes the
 * configured form, which is base64 of the whole key file, while parse_minisign_public_key takes
 * the file text itself. Verification always runs in the same order: parse the signature, then call
 * verify_minisign or verify_minisign_comment with the key. The last test checks files from the
 * real minisign tool in both directions and is skipped when the tool is absent.
 */
#include "platform/common/minisign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tests/helpers/minisign_keys.h"
#include "tests/support/temp_dir.h"

namespace vt {
namespace {

using testing::TestSigningKey;

// These are the bytes that every test signs and verifies; any other bytes must fail verification.
constexpr std::string_view kArchive = "the bytes of an update archive";

// The release key of the built-in configuration, in the form the configuration holds.
constexpr const char* kShippedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDZCNUIzRTcyNTkxQkIzQgpSV1E3dTVFbDU3"
    "TzFCZy9Qdk9WQWpoTUd5ZWtPZ3cvUDFQTmdZaVBYOXg1dDhRSW5naE1TTGt3Zgo=";

TEST(MinisignPublicKey, DecodesTheShippedKey) {
    // The input is base64 of the two-line key file, so the decoder first undoes base64 and then
    // reads the file's lines.
    auto key = decode_minisign_public_key(kShippedKey);
    // On failure the decoder's own text is shown, so a wrong format names its reason.
    ASSERT_TRUE(key.has_value()) << key.error().text;
    // The key id is printed, reversed, in the file's untrusted comment: 06B5B3E72591BB3B.
    const std::array<uint8_t, 8> expected_id = {0x3B, 0xBB, 0x91, 0x25, 0xE7, 0xB3, 0xB5, 0x06};
    // key_id holds the id bytes in the order the key file stores them, which is why the expected
    // array runs opposite to the printed id.
    EXPECT_EQ(key->key_id, expected_id);
}

// Each bad input is built from a good key file of the test signer, so each case differs from an
// accepted file in one way.
TEST(MinisignPublicKey, RefusesWhatIsNotAnEdKeyFile) {
    TestSigningKey signer;
    std::string good = signer.public_key_file();
    // The second line of the file is the base64 key; the first line, up to the first newline, is
    // the untrusted comment.
    std::string key_line = good.substr(good.find('\n') + 1);
    // This drops the newline that ends the key line.
    key_line.pop_back();
    // The raw key starts with a two-byte algorithm tag, followed by the eight-byte key id and the
    // 32-byte Ed25519 key.
    auto raw = *decode_base64(key_line);
    // Only the two-byte tag is swapped, so the length stays right and the tag alone must cause the
    // refusal.
    std::string other_algorithm = "untrusted comment: x\n" + encode_base64("ED" + raw.substr(2));
    // This keeps 41 bytes, one short of the 42 that tag, id and key take.
    std::string short_key = "untrusted comment: x\n" + encode_base64(raw.substr(0, 41));
    struct Case {
        const char* name;
        std::string base64_file;
    };
    // The comment line must start with "untrusted comment:", and exactly two lines are allowed;
    // base64 that fails to decode and empty input are refused too.
    const Case cases[] = {
        {"not base64", "not*base64"},
        {"one line", encode_base64(key_line)},
        {"no untrusted comment", encode_base64("comment: x\n" + key_line)},
        {"three lines", encode_base64(good + "extra\n")},
        {"other algorithm", encode_base64(other_algorithm)},
        {"short key", encode_base64(short_key)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(decode_minisign_public_key(c.base64_file).has_value()) << c.name;
    }
    // As a control, the good key in configured form is accepted, so each refusal above comes from
    // its alteration.
    EXPECT_TRUE(decode_minisign_public_key(signer.configured_public_key()).has_value());
}

// A signature is accepted only when it was made by the given key over exactly the given bytes and
// its trusted comment is unchanged; each refusal has its own message.
TEST(MinisignSignature, AcceptsOnlyTheKeysOwnSignatureOverTheSameBytes) {
    TestSigningKey signer;
    TestSigningKey other;
    // The key is read from the file text here, not from the configured base64 form.
    auto key = *parse_minisign_public_key(signer.public_key_file());
    const std::string comment = "timestamp:1\tversion:0.4.0";
    // The global signature covers the trusted comment, so editing the comment after signing must
    // be caught.
    std::string tampered_comment = signer.sign(kArchive, comment);
    // The value 13 is the length of "version:0.4.0"; the replacement has the same length, so the
    // file still parses.
    tampered_comment.replace(tampered_comment.find("version:0.4.0"), 13, "version:9.9.9");
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        std::string error;  // empty: accepted
    };
    // The third argument to sign picks prehashed (true) or legacy (false) signing; both kinds must
    // verify, and both must reject other bytes.
    const Case cases[] = {
        {"prehashed", signer.sign(kArchive, comment, true), std::string(kArchive), ""},
        {"legacy", signer.sign(kArchive, comment, false), std::string(kArchive), ""},
        {"other bytes", signer.sign(kArchive, comment), "other bytes",
         "the update's signature does not match its content"},
        {"legacy over other bytes", signer.sign(kArchive, comment, false), "other",
         "the update's signature does not match its content"},
        {"another key", other.sign(kArchive, comment), std::string(kArchive),
         "the update was signed with another key"},
        {"tampered trusted comment", tampered_comment, std::string(kArchive),
         "the signature's trusted comment is not signed by the update key"},
    };
    for (const Case& c : cases) {
        auto signature = parse_minisign_signature(c.signature);
        // Every case must parse, so each refusal comes from verify_minisign and not from the
        // parser.
        ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().text;
        auto verified = verify_minisign(key, *signature, c.data);
        // An empty expected error means the case must be accepted.
        if (c.error.empty()) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().text;
        } else {
            ASSERT_FALSE(verified.has_value()) << c.name;
            EXPECT_EQ(verified.error().text, c.error) << c.name;
        }
    }
}

// This check matters because a key id can be copied into any signature.
TEST(MinisignSignature, AnotherKeyWithTheSameIdIsRefused) {
    // A forged key id must not be enough: the signature itself is checked with our key.
    TestSigningKey signer;
    TestSigningKey forger;
    auto key = *parse_minisign_public_key(signer.public_key_file());
    // The forger signs the same bytes and comment, so only the key differs.
    auto forged = *parse_minisign_signature(forger.sign(kArchive, "version:0.4.0"));
    // With our id copied in, the id check passes, and only the signature check can refuse.
    forged.key_id = key.key_id;
    // The data check refuses the forgery.
    EXPECT_FALSE(verify_minisign(key, forged, kArchive).has_value());
    // The comment check refuses it independently.
    EXPECT_FALSE(verify_minisign_comment(key, forged).has_value());
}

// A signature file has four lines: untrusted comment, base64 signature, trusted comment, and
// base64 global signature. Each case breaks one of them.
TEST(MinisignSignature, RefusesMalformedFiles) {
    TestSigningKey signer;
    std::string good = signer.sign(kArchive, "version:1.0.0");
    // This splits the good file into those four lines without their newlines.
    auto lines = [&] {
        std::vector<std::string> all;
        std::istringstream in(good);
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    }();
    // The cases, in order: empty text; only two lines; a third line without the "trusted comment:"
    // prefix; "AAAA" as the signature, which decodes to only three bytes; "AAAA" as the global
    // signature; and an unknown "Xx" tag with the 72 bytes of id and signature that a full
    // signature line carries.
    const std::string cases[] = {
        "",
        lines[0] + "\n" + lines[1] + "\n",
        lines[0] + "\n" + lines[1] + "\n" + "comment: x\n" + lines[3] + "\n",
        lines[0] + "\n" + "AAAA\n" + lines[2] + "\n" + lines[3] + "\n",
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + "AAAA\n",
        lines[0] + "\n" + encode_base64("Xx" + std::string(72, 'a')) + "\n" + lines[2] + "\n" +
            lines[3] + "\n",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_minisign_signature(text).has_value()) << text;
    }
    // As a control, the unaltered file parses.
    EXPECT_TRUE(parse_minisign_signature(good).has_value());
}

// A field starts at the beginning of the comment or after a tab or space, and its value ends at
// the next separator. So "version" is not found inside "file:version:2.0.0" or as the end of
// "subversion", and a missing field or an empty comment gives "".
TEST(TrustedComment, FindsANamedField) {
    EXPECT_EQ(trusted_comment_field("timestamp:1\tfile:a.tar.gz\tversion:0.4.0", "version"),
              "0.4.0");
    EXPECT_EQ(trusted_comment_field("version:1.0.0-rc.1 file:x", "version"), "1.0.0-rc.1");
    EXPECT_EQ(trusted_comment_field("timestamp:1\tfile:version:2.0.0", "version"), "");
    EXPECT_EQ(trusted_comment_field("subversion:2.0.0", "version"), "");
    EXPECT_EQ(trusted_comment_field("", "version"), "");
}

// Files made by the minisign tool itself are read and checked like our own.
TEST(MinisignTool, SignatureOfTheRealToolIsAcceptedAndAnotherKeysRefused) {
    // std::system returns non-zero when the shell cannot run the tool, and the test is then
    // skipped rather than failed.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the minisign tool is not installed";
    }
    testing::TempDir folder;
    // Every file lives in the test's own temporary folder, which is removed with it.
    auto path = [&](const char* name) { return (folder.path() / name).string(); };
    { std::ofstream(path("update.tar.gz"), std::ios::binary) << kArchive; }
    // Each run returns the command's exit status through the shell; output is discarded inside the
    // commands.
    auto run = [](const std::string& command) { return std::system(command.c_str()); };
    for (const char* name : {"ours", "theirs"}) {
        // The flags -G, -W and -f make a key pair without a password, overwriting any old one. Two
        // pairs are made, one to sign with and one to be refused.
        ASSERT_EQ(run("minisign -G -W -f -p " + path(name) + ".pub -s " + path(name) +
                      ".key >/dev/null 2>&1"),
                  0);
    }
    // Without -x the tool writes the signature beside the file, as update.tar.gz.minisig.
    ASSERT_EQ(run("minisign -S -s " + path("ours") + ".key -m " + path("update.tar.gz") +
                  " -t 'version:0.4.0' >/dev/null 2>&1"),
              0);
    // The -l flag asks for a legacy signature that is not prehashed, written to legacy.minisig.
    ASSERT_EQ(run("minisign -S -l -s " + path("ours") + ".key -m " + path("update.tar.gz") +
                  " -x " + path("legacy.minisig") + " -t 'version:0.4.0' >/dev/null 2>&1"),
              0);
    // This reads a whole file in binary, unchanged.
    auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto ours = parse_minisign_public_key(read(path("ours") + ".pub"));
    auto theirs = parse_minisign_public_key(read(path("theirs") + ".pub"));
    ASSERT_TRUE(ours.has_value()) << ours.error().text;
    ASSERT_TRUE(theirs.has_value()) << theirs.error().text;
    auto signature = parse_minisign_signature(read(path("update.tar.gz") + ".minisig"));
    ASSERT_TRUE(signature.has_value()) << signature.error().text;
    // The tool's default signature is prehashed; the legacy one below is not.
    EXPECT_TRUE(signature->prehashed);
    // The trusted comment given with -t reaches the parsed signature unchanged.
    EXPECT_EQ(trusted_comment_field(signature->trusted_comment, "version"), "0.4.0");
    auto accepted = verify_minisign(*ours, *signature, kArchive);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().text;
    // The other pair's public key refuses the same signature.
    EXPECT_FALSE(verify_minisign(*theirs, *signature, kArchive).has_value());
    // Changed bytes are refused with our own key.
    EXPECT_FALSE(verify_minisign(*ours, *signature, "changed").has_value());

    auto legacy = parse_minisign_signature(read(path("legacy.minisig")));
    ASSERT_TRUE(legacy.has_value()) << legacy.error().text;
    EXPECT_FALSE(legacy->prehashed);
    // The legacy form is also accepted with our key and refused with the other.
    EXPECT_TRUE(verify_minisign(*ours, *legacy, kArchive).has_value());
    EXPECT_FALSE(verify_minisign(*theirs, *legacy, kArchive).has_value());

    // And the other way round: the tool accepts the files our test signer writes.
    TestSigningKey signer;
    {
        // Both streams close at the end of the block, so the tool reads complete files.
        std::ofstream(path("signer.pub")) << signer.public_key_file();
        std::ofstream(path("signer.minisig")) << signer.sign(kArchive, "version:0.4.0");
    }
    // The -V flag verifies and -q keeps it quiet; exit status 0 means the tool accepted our
    // signer's key and signature.
    EXPECT_EQ(run("minisign -V -q -p " + path("signer.pub") + " -x " + path("signer.minisig") +
                  " -m " + path("update.tar.gz") + " >/dev/null 2>&1"),
              0);
}

}  // namespace
}  // namespace vt
