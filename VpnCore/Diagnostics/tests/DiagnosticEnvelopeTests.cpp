/*
 * Tests the envelope header, the file key and the per-record associated data, then runs the reader
 * on whole log files built here. sealedLine and logWith assemble a log as a writer would: the
 * header line, then each plaintext sealed under the file key with the associated data of its
 * index. The reader fixture keeps one three-record log split into lines. Each damage case
 * rearranges, cuts or edits those lines and checks the exact error the reader returns.
 */
#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"

#include <gtest/gtest.h>

#include "Platform/Crypto/AesGcm.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"
#include "VpnCore/Diagnostics/tests/DiagnosticTestSupport.h"

namespace halvo {
namespace {

using namespace halvo::testing;

// A log file built record by record under one envelope.
std::string sealedLine(const DiagnosticEnvelope& envelope, std::int64_t index, std::string_view plaintext) {
    // Encrypts with the file key and binds the record to its index through the associated data.
    // The combined nonce, ciphertext and tag are base64-encoded into one line.
    auto box = aesGcmSeal(envelope.key(), bytesOf(plaintext), envelope.associatedData(index));
    return base64Encode(box->combined()) + "\n";
}

std::string logWith(const DiagnosticEnvelope& envelope, const std::vector<std::string>& records) {
    std::string log = textOf(envelope.header()) + "\n";
    for (std::size_t i = 0; i < records.size(); ++i) log += sealedLine(envelope, static_cast<std::int64_t>(i), records[i]);
    return log;
}

std::string headerWithKeyBytes(std::size_t size) {
    // The magic is followed by the base64 of size bytes of 0x42. This gives a well-formed header
    // whose key has the wrong length whenever size is not 32.
    return std::string(DiagnosticEnvelope::kMagic) + base64Encode(std::vector<std::uint8_t>(size, 0x42));
}

TEST(DiagnosticEnvelope, HeaderKeyAndAssociatedData) {
    Recipient recipient;
    auto written = DiagnosticEnvelope::create(recipient.privateKey.publicKey());
    ASSERT_TRUE(written);
    const std::string header = textOf(written->header());
    // 51 bytes is the 7-byte magic with its space plus 44 base64 characters for a 32-byte key.
    ASSERT_EQ(header.size(), 51u);
    EXPECT_TRUE(header.starts_with("HVLOG1 "));
    EXPECT_EQ(base64Decode(header.substr(7))->size(), 32u);
    // 33 bytes is also the length of the salt string that the independent reader in the fixture
    // tests passes to HKDF.
    EXPECT_EQ(DiagnosticEnvelope::context().size(), 33u);

    auto read = DiagnosticEnvelope::open(written->header(), recipient.privateKey);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key(), written->key());
    EXPECT_EQ(read->key().size(), 32u);
    // Every file has its own ephemeral key, hence its own file key.
    EXPECT_NE(DiagnosticEnvelope::create(recipient.privateKey.publicKey())->key(), written->key());

    EXPECT_EQ(textOf(written->associatedData(0)), header + ":0");
    // The header plus ":0" is 51 + 2 = 53 bytes.
    EXPECT_EQ(written->associatedData(0).size(), 53u);
    EXPECT_EQ(textOf(written->associatedData(10)), header + ":10");
    EXPECT_EQ(textOf(written->associatedData(12)), header + ":12");
    // A buffer reused from record to record holds exactly the latest one.
    std::vector<std::uint8_t> reused{'x'};
    // The index shrinks from seven digits to one, so the buffer must be resized and not just
    // overwritten.
    for (std::int64_t index : {std::int64_t{1234567}, std::int64_t{3}, std::int64_t{40}, std::int64_t{0}}) {
        written->associatedData(index, reused);
        EXPECT_EQ(textOf(reused), header + ":" + std::to_string(index));
    }
}

TEST(DiagnosticEnvelope, OpenRejectsBadHeaders) {
    Recipient recipient;
    const std::string good = textOf(DiagnosticEnvelope::create(recipient.privateKey.publicKey())->header());
    // A wrong or lowercase magic, a stray CR, space or LF, and an empty header are all format
    // errors. A key of 31 or 33 bytes fails on its size.
    const std::pair<std::string, DiagnosticError> cases[] = {
        {"HVLOG2 " + good.substr(7), DiagnosticFormatError::invalidLog},
        {"hvlog1 " + good.substr(7), DiagnosticFormatError::invalidLog},
        {good + "\r", DiagnosticFormatError::invalidLog},
        {good + " ", DiagnosticFormatError::invalidLog},
        {good.substr(0, 7) + " " + good.substr(7), DiagnosticFormatError::invalidLog},
        {good.substr(0, 30) + "\n" + good.substr(30), DiagnosticFormatError::invalidLog},
        {"", DiagnosticFormatError::invalidLog},
        {headerWithKeyBytes(31), CryptoError::incorrectKeySize},
        {headerWithKeyBytes(33), CryptoError::incorrectKeySize},
        {std::string("HVLOG1 ") + base64Encode(std::vector<std::uint8_t>(32, 0)), CryptoError::keyAgreementFailed},
    };
    for (const auto& [header, expected] : cases) {
        auto opened = DiagnosticEnvelope::open(bytesOf(header), recipient.privateKey);
        ASSERT_FALSE(opened) << header;
        EXPECT_EQ(opened.error(), expected) << header;
    }
}

class DiagnosticReaderTest : public ::testing::Test {
protected:
    Recipient recipient;
    // Two envelopes for the same recipient have different file keys, which lets the damage cases
    // move records between files.
    DiagnosticEnvelope envelope = *DiagnosticEnvelope::create(recipient.privateKey.publicKey());
    DiagnosticEnvelope otherEnvelope = *DiagnosticEnvelope::create(recipient.privateKey.publicKey());
    std::string header = textOf(envelope.header()) + "\n";
    // The header line and records 0 to 2.
    std::vector<std::string> lines =
        linesOf(logWith(envelope, {"record 0 payload", "record 1 payload", "record 2 payload"}));

    Expected<std::vector<std::uint8_t>, DiagnosticError> decrypt(const std::string& log) {
        return DiagnosticReader::decrypt(bytesOf(log), recipient.privateKey);
    }
    std::string join(std::initializer_list<std::string> parts) {
        std::string out;
        // Every part gets its own LF, so a joined log always ends with one.
        for (const auto& p : parts) out += p + "\n";
        return out;
    }
};

TEST_F(DiagnosticReaderTest, ReadsRecordsInFileOrder) {
    const std::string expected = "record 0 payload\nrecord 1 payload\nrecord 2 payload\n";
    EXPECT_EQ(textOf(*decrypt(join({lines[0], lines[1], lines[2], lines[3]}))), expected);
    // Blank lines take no number: leading, repeated and trailing LFs change nothing.
    EXPECT_EQ(textOf(*decrypt("\n" + lines[0] + "\n\n" + lines[1] + "\n\n\n" + lines[2] + "\n" + lines[3] + "\n\n")),
              expected);
    // The last line without its LF is still a line.
    EXPECT_EQ(textOf(*decrypt(join({lines[0], lines[1], lines[2]}) + lines[3])), expected);
}

TEST_F(DiagnosticReaderTest, HeaderOnlyIsEmptyWithAnyKey) {
    Recipient stranger;
    // A stranger's key still opens the header, because nothing is authenticated until the first
    // record.
    auto out = DiagnosticReader::decrypt(bytesOf(header), stranger.privateKey);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

TEST_F(DiagnosticReaderTest, RejectsDamagedFiles) {
    const std::string foreign = linesOf(logWith(otherEnvelope, {"x0", "x1", "x2", "x3"}))[4];  // index 3 elsewhere
    std::string tampered = lines[2];
    // Swapping one base64 letter keeps the line decodable but changes the decoded bytes, so only
    // the tag check catches it.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    std::string crlf;
    for (const auto& l : lines) crlf += l + "\r\n";
    // 27 bytes is one short of a 12-byte nonce plus a 16-byte tag, the smallest box.
    const std::string shortRecord = base64Encode(std::vector<std::uint8_t>(27, 1));

    // A duplicated record lands at the next index, so its associated data no longer matches.
    // Dropping one character leaves the last line at a length that is not a multiple of four, so
    // base64 fails. Dropping four characters removes three whole bytes, which still decode and
    // then fail authentication.
    const std::pair<const char*, std::pair<std::string, DiagnosticError>> cases[] = {
        {"empty", {"", DiagnosticFormatError::invalidLog}},
        {"only line feeds", {"\n\n\n", DiagnosticFormatError::invalidLog}},
        {"CRLF line ends", {crlf, DiagnosticFormatError::invalidLog}},
        {"header ends with CR", {lines[0] + "\r\n" + lines[1] + "\n", DiagnosticFormatError::invalidLog}},
        {"no magic", {"HVLOG0" + lines[0].substr(6) + "\n", DiagnosticFormatError::invalidLog}},
        {"header key of 31 bytes", {headerWithKeyBytes(31) + "\n", CryptoError::incorrectKeySize}},
        {"record not base64", {join({lines[0], lines[1], "not base64!"}), DiagnosticFormatError::invalidLog}},
        {"record under 28 bytes", {join({lines[0], shortRecord}), CryptoError::incorrectParameterSize}},
        {"swapped records", {join({lines[0], lines[2], lines[1], lines[3]}), CryptoError::authenticationFailure}},
        {"middle record removed", {join({lines[0], lines[1], lines[3]}), CryptoError::authenticationFailure}},
        {"record duplicated", {join({lines[0], lines[1], lines[1]}), CryptoError::authenticationFailure}},
        {"record of another file", {join({lines[0], lines[1], lines[2], lines[3], foreign}),
                                    CryptoError::authenticationFailure}},
        {"other file's header", {join({textOf(otherEnvelope.header()), lines[1]}), CryptoError::authenticationFailure}},
        {"tampered byte", {join({lines[0], lines[1], tampered, lines[3]}), CryptoError::authenticationFailure}},
        {"cut inside the last line", {join({lines[0], lines[1], lines[2]}) + lines[3].substr(0, lines[3].size() - 1),
                                      DiagnosticFormatError::invalidLog}},
        {"cut by a whole base64 group", {join({lines[0], lines[1], lines[2], lines[3].substr(0, lines[3].size() - 4)}),
                                         CryptoError::authenticationFailure}},
    };
    for (const auto& [name, c] : cases) {
        auto out = decrypt(c.first);
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error(), c.second) << name;
    }

    Recipient stranger;
    // With a stranger's key the header opens to a different file key, so the first record fails
    // authentication.
    auto wrongKey = DiagnosticReader::decrypt(bytesOf(join({lines[0], lines[1]})), stranger.privateKey);
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error(), DiagnosticError(CryptoError::authenticationFailure));
}

}  // namespace
}  // namespace halvo
