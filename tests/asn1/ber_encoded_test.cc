// Encoded output in a real submission on site-a: the queued body decodes
// (Python's base64) to the octets written, which pyasn1 reads; a stream
// disposed of without ok abandons the message.
#include "asn1/ber_kit.h"
#include "enqueue/submission_kit.h"
#include "support/msgfile_check.h"

namespace vorl::test {
namespace {

constexpr char kHeader[] =
    "From: sender@site-a.example\nTo: p2@site-a.example\nSubject: p2\nMIME-Version: 1.0\n"
    "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";

// SEQUENCE { OCTET STRING, SEQUENCE { OCTET STRING }, segmented OCTET STRING }
void write_p2(stream_type *s) {
    const int32_t top = put_constructor_begin(s, 16);
    put_tag(s, 0, 0, 4);
    put_length(s, 20);
    for (int i = 0; i < 20; ++i) put_octet(s, static_cast<uint8_t>('a' + i));
    const int32_t inner = put_constructor_begin(s, 16);
    put_tag(s, 0, 0, 4);
    put_length(s, 5000);
    for (int i = 0; i < 5000; ++i) put_octet(s, static_cast<uint8_t>(i));
    put_constructor_end(s, inner);
    const int32_t segmented = put_constructor_begin(s, 4);
    Stream body;
    stream_output_stream(body.get(), s);
    for (int i = 0; i < 70000; ++i) put_octet(body.get(), static_cast<uint8_t>(i * 3));
    dispose_stream(body.get(), TRUE);
    put_constructor_end(s, segmented);
    put_constructor_end(s, top);
}

class BerEncoded : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        begin();
        to("p2@site-a.example");
        text(kHeader);
        mm_context_default = c_;
    }
    void TearDown() override {
        mm_context_default = nullptr;
        SubmissionTest<>::TearDown();
    }
};

TEST_F(BerEncoded, TheQueuedBodyDecodesToTheOctetsWrittenAndPyasn1ReadsThem) {
    Stream expected;
    stream_output_buffer(expected.get());
    write_p2(expected.get());
    {
        Stream s;
        stream_output_encoded(s.get());
        write_p2(s.get());
        dispose_stream(s.get(), TRUE);
    }
    submit();
    std::string json;
    ASSERT_TRUE(msgfile_read(msgfile_names(inst_.queue()), &json));
    TempDir dir;
    const std::string data = dir.write("q.json", json), out = dir.file("body.ber");
    int status = 0;
    const std::string described =
        run_command("/usr/bin/python3 -I " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/asn1/p2_body_check.py") +
                        " " + shell_quote(data) + " " + shell_quote(out) + " 2>&1",
                    &status);
    ASSERT_EQ(status, 0) << described;
    EXPECT_TRUE(read_file(out) == written(expected.get()));
    EXPECT_EQ(described, "Sequence[\n  OctetString 20\n  Sequence[\n    OctetString 5000\n  ]\n  OctetString 70000\n]\n");
}

TEST_F(BerEncoded, DisposalWithoutOkAbandonsTheMessageAndNothingIsQueued) {
    {
        Stream s;
        stream_output_encoded(s.get());
        write_p2(s.get());
        dispose_stream(s.get(), FALSE);
    }
    rp_replyval result = 0;
    end(&result);
    EXPECT_TRUE(msgfile_names(inst_.queue()).empty());
}

}  // namespace
}  // namespace vorl::test
