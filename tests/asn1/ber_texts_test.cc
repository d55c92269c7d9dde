// Every failure text of the streams in one table: the reply value and text
// a reader leaves, or the line the module's abort routine writes before it
// unwinds to the recovery point.
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "asn1/ber_kit.h"
#include "vorl/enqueue/context.h"

namespace vorl::test {
namespace {

// Differs from the reply values in the table, 201 and 139, so one field can hold either kind of
// outcome.
constexpr int kAbort = -1;

struct Row {
    const char *text;
    int value;  // the reply value, or kAbort
    // Provokes one failure, with a fresh directory for any files it needs; it checks nothing
    // itself.
    std::function<void(TempDir &)> trigger;
};

void read_all(stream_type *s) {
    // INT32_MAX accepts any tag and gobble_dummy_output takes the place of a real consumer. The
    // loop stops at the first refusal, so even sound input ends with an exhaustion reply; a row
    // has to hold a fault that comes earlier if it wants another text.
    while (get_gobble(s, INT32_MAX, 0, 0, nullptr, gobble_dummy_output)) {
    }
}
void read_octets(const std::string &octets) {
    Stream s;
    bind_octets(s.get(), octets);
    read_all(s.get());
}
void read_inner(const std::string &octets) {
    // inner is declared last and therefore disposed first, while the source it is bound to still
    // exists.
    Stream s, inner;
    bind_octets(s.get(), octets);
    // A refused binding has already left its reply. Otherwise the reply comes from the reading
    // below, so one helper serves both kinds of row.
    if (!stream_input_stream(s.get(), inner.get(), 4, -2)) return;
    uint8_t c;
    while (get_char(inner.get(), &c)) {
    }
}
std::string deep(int levels, const char *opening) {
    // The rows use 513 openings of two octets, 1,026 in all, which exceeds the reader's stack but
    // stays well within the 8,192 octets of a buffer binding.
    std::string out;
    for (int i = 0; i < levels; ++i) out += hex(opening);
    return out;
}
// An output file stream whose descriptor then refuses writes.
void broken_output(TempDir &dir, bool on_close) {
    Stream s;
    vstring name = vs(dir.file("broken.ber"));
    if (stream_output_file(s.get(), &name) != 9) return;
    const int ro = open("/dev/null", O_RDONLY);
    // dup2 puts a read-only descriptor under the number the stream already holds, so the stream
    // notices nothing until its write fails with "Bad file descriptor".
    dup2(ro, s->file_desp);
    close(ro);
    if (on_close) close(s->file_desp);
    // 600 octets stay below the mark, so no flush happens in the loop and the failing write comes
    // from dispose_stream.
    for (int i = 0; i < 600; ++i) put_octet(s.get(), 1);
    dispose_stream(s.get(), TRUE);
}

// A text with a semicolon joins two reports: the refill's own, then what the enclosed stream was
// trying to read. The comparison takes in the whole text, so both parts and their order count.
const Row kRows[] = {
    // readers: identifiers, lengths, whole elements
    {"tag id too large for 32 bit integer", 201, [](TempDir &) { read_octets(hex("1f 88 80 80 80 00")); }},
    {"extension id illegal in this context", 201,
     [](TempDir &) {
         Stream s;
         bind_octets(s.get(), hex("1f"));
         int32_t v;
         get_entire_tag(s.get(), &v);
     }},
    {"length is too large for 32 bit integer", 201, [](TempDir &) { read_octets(hex("04 84 80 00 00 00")); }},
    {"expected id 2, got id 4", 201,
     [](TempDir &) {
         // 04 00 is a complete element, which leaves the unexpected id as the reason for refusal.
         Stream s;
         bind_octets(s.get(), hex("04 00"));
         get_gobble(s.get(), 2, 0, 0, nullptr, gobble_dummy_output);
     }},
    {"indefinite length on primitive element", 201, [](TempDir &) { read_octets(hex("04 80 00 00")); }},
    {"stack exceeded", 201, [](TempDir &) { read_octets(deep(513, "30 80")); }},
    {"element runs past the end of its enclosing element", 201,
     [](TempDir &) { read_octets(hex("30 03 04 05 41 42 43 44 45")); }},
    // refills
    {"stream exhausted reading buffer", 201, [](TempDir &) { read_octets(hex("04 02 41")); }},
    {"stream exhausted reading file", 139,
     [](TempDir &dir) {
         // The same octets as in the buffer row above, but read from a file: the reply value is
         // then 139 instead of 201.
         Stream s;
         vstring name = vs(dir.write("f.ber", hex("04 02 41")));
         if (stream_input_file(s.get(), &name) == 9) read_all(s.get());
     }},
    {"stream not bound for input", 201,
     [](TempDir &) {
         // Reading an unbound stream is answered with a reply, unlike the misuse rows further
         // down, which abort.
         Stream s;
         read_all(s.get());
     }},
    // enclosed input streams
    {"stream exhausted reading stream", 201, [](TempDir &) { read_inner(hex("04 01 41")); }},
    {"stream exhausted reading buffer; stream tag expected", 201, [](TempDir &) { read_inner(""); }},
    {"class not universal for stream value", 201, [](TempDir &) { read_inner(hex("84 01 41")); }},
    {"expected stream id 4, got id 3", 201, [](TempDir &) { read_inner(hex("03 01 41")); }},
    {"stream exhausted reading buffer; while getting a stream length", 201, [](TempDir &) { read_inner(hex("04")); }},
    {"indefinite length on primitive string", 201, [](TempDir &) { read_inner(hex("04 80 41 00 00")); }},
    {"stream exhausted reading buffer; while attempting to read stream content", 201,
     [](TempDir &) { read_inner(hex("04 05 41")); }},
    {"stack exceeded reading segmented stream", 201, [](TempDir &) { read_inner(deep(513, "24 80")); }},
    {"stream exhausted reading buffer; stream segment tag expected", 201, [](TempDir &) { read_inner(hex("24 80")); }},
    {"class not universal for stream segment", 201, [](TempDir &) { read_inner(hex("24 80 84 01 41 00 00")); }},
    {"stream exhausted reading buffer; while getting a stream segment length", 201,
     [](TempDir &) { read_inner(hex("24 80 04")); }},
    {"stream segments must have octet id", 201, [](TempDir &) { read_inner(hex("24 80 02 01 05 00 00")); }},
    {"stream segment runs past the end of its enclosing element", 201,
     [](TempDir &) { read_inner(hex("24 03 04 05 41 42 43 44 45")); }},
    // misuse
    {"Stream already bound to some other I/O", kAbort,
     [](TempDir &) {
         Stream s;
         stream_output_null(s.get());
         stream_output_buffer(s.get());
     }},
    {"ASN.1 stream used without a working buffer", kAbort,
     [](TempDir &) {
         // Disposal releases the working buffer, and put_stream then finds none. The destructor of
         // Stream tests for the null buffer and does not dispose a second time.
         Stream s;
         dispose_stream(s.get(), TRUE);
         put_stream(s.get(), FALSE);
     }},
    {"Target stream not enabled for output", kAbort,
     [](TempDir &) {
         // Binding to no octets still makes this an input stream; the direction of the binding is
         // what gets refused.
         Stream in, out;
         bind_octets(in.get(), "");
         stream_output_stream(out.get(), in.get());
     }},
    {"Source stream not enabled for input", kAbort,
     [](TempDir &) {
         Stream out, in;
         stream_output_null(out.get());
         stream_input_stream(out.get(), in.get(), 4, -2);
     }},
    {"Output not allowed on an input stream", kAbort,
     [](TempDir &) {
         Stream s;
         bind_octets(s.get(), "");
         put_stream(s.get(), FALSE);
     }},
    {"Input not allowed on an output stream", kAbort,
     [](TempDir &) {
         Stream s;
         stream_output_buffer(s.get());
         get_stream(s.get(), 1);
     }},
    {"I/O buffer too small to satisfy request", kAbort,
     [](TempDir &dir) {
         Stream s;
         vstring name = vs(dir.write("big.ber", std::string(70000, 'x')));
         if (stream_input_file(s.get(), &name) != 9) return;
         // The first call fills the buffer from a file of 70000 octets, so the second fails for
         // want of room and not for want of data: it asks for one octet more than the mark.
         get_stream(s.get(), 1);
         get_stream(s.get(), STREAM_BUFFER_MARK + 1);
     }},
    {"Unsufficient ASN.1 stream stack space.", kAbort,
     [](TempDir &) {
         Stream s;
         stream_output_null(s.get());
         // The <= makes one push more than the stack has entries, and the null output keeps
         // anything from being written.
         for (int i = 0; i <= STREAM_STACK_SIZE; ++i) put_constructor_begin(s.get(), 16);
     }},
    {"Empty output stream stack popped.", kAbort,
     [](TempDir &) {
         Stream s;
         stream_output_null(s.get());
         put_constructor_end(s.get(), 1);
     }},
    {"Id mismatch on output stack pop.", kAbort,
     [](TempDir &) {
         Stream s;
         stream_output_null(s.get());
         put_constructor_begin(s.get(), 16);
         // The id returned by put_constructor_begin is dropped and 7 given in its place, which
         // does not match the entry on top.
         put_constructor_end(s.get(), 7);
     }},
    {"Error in ASN.1 stream processing -- I/O error writing ASN.1 disk file: Bad file descriptor", kAbort,
     [](TempDir &dir) { broken_output(dir, false); }},
    {"Error in ASN.1 stream processing -- I/O error closing ASN.1 disk file: Bad file descriptor", kAbort,
     [](TempDir &dir) {
         Stream s;
         vstring name = vs(dir.write("in.ber", "x"));
         if (stream_input_file(s.get(), &name) != 9) return;
         // The descriptor is closed behind the stream's back, so the stream's own close during
         // disposal fails.
         close(s->file_desp);
         dispose_stream(s.get(), FALSE);
     }},
    {"MM_BIGWTXT write call failed", kAbort,
     [](TempDir &) {
         // Without a default context the write call has nothing to work on. The single octet waits
         // in the buffer until disposal, which is where the abort comes.
         mm_context_default = nullptr;
         Stream s;
         stream_output_encoded(s.get());
         put_octet(s.get(), 1);
         dispose_stream(s.get(), TRUE);
     }},
};

TEST(BerTexts, EveryFailureLeavesItsReplyOrAbortsWithItsLine) {
    // The stamp is a newline, a day padded with a blank to two characters, month and year, and a
    // time with hundredths, ended by a colon and a blank.
    const std::regex stamp(R"(^\n[ 0-9]\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d\.\d\d: )");
    for (const Row &row : kRows) {
        TempDir dir;
        // Cleared so that a row cannot pass on the reply an earlier row left behind.
        x400_reply = rp_bufstruct{};
        const std::string line = abort_line([&] { row.trigger(dir); });
        if (row.value == kAbort) {
            // ASSERT rather than EXPECT, because substr below would throw on an empty line.
            ASSERT_FALSE(line.empty()) << row.text << ": did not abort";
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            // Colons inside the time are followed by digits, so the first colon with a blank after
            // it ends the stamp. Later ones, as before "Bad file descriptor", stay part of the
            // message.
            const size_t at = line.find(": ", 2);
            EXPECT_EQ(line.substr(at + 2), std::string(row.text) + "\n") << line;
        } else {
            // A row that expects a reply must also return normally; an abort would leave a line
            // here.
            EXPECT_TRUE(line.empty()) << row.text << ": " << line;
            EXPECT_EQ(x400_reply.rp_val, row.value) << row.text;
            EXPECT_EQ(reply_text(), row.text);
        }
    }
}

}  // namespace
}  // namespace vorl::test
