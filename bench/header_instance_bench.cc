// header_instance_bench.cc - the header of one copy made and written out,
// beside GMime parsing the same header, decoding and encoding again its
// encoded words and writing it.
//
// Input, made here deterministically for 10, 40, 160 and 640 lines: a
// Date, an encoded Subject (an ISO-8859-1 Q-word beside plain words), a
// From, a Message-ID and MIME fields once; a Received chain and a To list
// that grow with the size (three Received fields of three lines and a To
// of 50 addresses per 40 lines: local users in the short forms the site's
// rules complete, the rest remote), and short trace fields making up the
// exact line count.  The 40-line header has a To of 50 addresses.
//
// Ours, on site-a under a fresh temporary root: one submission context
// from l with one recipient and the message taken in through mmc_bigwtxt,
// its text ended (the header read and fixed up), the destination tcp_local
// set up and decided as the end of a submission does for each
// destination (destination_setup, decide_destination).  Every
// iteration then makes one copy's header: build_header_instance (the read
// header copied, this hop's Received line added, the whole header
// rewritten for tcp_local: addresses through the site's rules, the Date
// normalised, encoded words through the charset conversions), written by
// he_write_aligned_header with the destination's line settings and
// trimming options into one string, and disposed of.  The same again
// with the message header read anew from the text in every iteration
// (he_push_header; the fix-ups the intake ran change nothing here), as
// GMime parses it in every iteration: header_instance_read.
//
// GMime: every iteration constructs the message from a memory stream over
// the same bytes (its address fields parsed into address lists), sets
// every field's decoded value back (GMime decodes the encoded words and
// encodes them again, re-parsing and re-formatting the address lists and
// folding every field afresh), and writes the header list into a memory
// stream.  Its side of header_instance_read is the same.
//
// Before timing, GMime reads both outputs back, and a case is skipped
// with the difference as its message unless both have as many To
// addresses as the input, the same decoded Subject (the Q-word's letters
// in UTF-8) and the same Date instant, and unless the header read again
// makes the same copy as the header the intake read.  Items are copies;
// the counters give lines per second and the time per line, which stays
// flat when the cost grows linearly with the size.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "bench_site.h"
#include "enqueue/text_internal.h"
#include "enqueue/wtend_internal.h"
#include "gmime_side.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

using bench_inputs::folded;
using bench_inputs::lines_in;
using bench_inputs::Out;
using Gen = bench_inputs::HeaderGen;

// ---- input -------------------------------------------------------------------------

// The Subject's decoded text, as UTF-8.
constexpr char kSubjectText[] = "R\xc3\xa9union de l'\xc3\xa9quipe: quarterly report";

std::string local_address(Gen &g) {
    static const char *const users[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
    static const char *const forms[] = {"site-a", "mail", "localhost", "mail.site-a.example", "site-a.example"};
    const std::string mailbox = (Out() << g.pick(users) << g.hex(2) << "@" << g.pick(forms)).s;
    return g.below(4) != 0 ? mailbox : (Out() << g.word() << " <" << mailbox << ">").s;
}

// The header with to_count To addresses and received Received fields,
// before the trace fields that make up the line count.
std::string fields(Gen &g, int to_count, int received) {
    Out o;
    for (int i = 0; i < received; ++i) {
        const std::string from = (Out() << g.word() << g.hex(2) << ".example.net").s;
        o << "Received: from " << from << " (" << from << " [192.0.2." << g.in(1, 254) << "])\n\tby mx"
          << g.in(1, 9) << ".example.com with ESMTPS id " << g.hex(12) << "\n\tfor <" << g.mailbox() << ">; Tue, "
          << g.in(10, 28) << " May 2024 " << g.in(10, 23) << ":" << g.in(10, 59) << ":" << g.in(10, 59)
          << " +0000\n";
    }
    o << "From: Sender Person <sender@site-a.example>\n";
    std::vector<std::string> to;
    for (int i = 0; i < to_count; ++i) to.push_back(i % 5 < 2 ? local_address(g) : i % 5 < 4 ? g.mailbox() : g.address());
    folded(o, "To:", to, ",");
    o << "Subject: =?ISO-8859-1?Q?R=E9union_de_l'=E9quipe:?= quarterly report\n";
    o << "Date: Tue, 21 May 2024 10:" << g.in(10, 59) << ":00 +0200\n";
    o << "Message-ID: <" << g.hex(16) << "." << g.hex(8) << "@site-a.example>\n";
    o << "MIME-Version: 1.0\n";
    o << "Content-Type: text/plain; charset=us-ascii\n";
    return o.s;
}

int to_count_of(int lines) { return lines * 50 / 40; }
int received_of(int lines) { return std::max(1, lines * 3 / 40); }

// Exactly `lines` lines: the To list cut while the fields take more, trace
// fields for the rest; empty when no To list fits.
std::string header_of(int lines) {
    const int received = received_of(lines);
    for (int to_count = to_count_of(lines); to_count >= 1; --to_count) {
        Gen g(20240521u + static_cast<uint64_t>(lines));
        Out o{fields(g, to_count, received)};
        if (static_cast<int>(lines_in(o.s)) > lines) continue;
        while (static_cast<int>(lines_in(o.s)) < lines)
            o << "X-Trace-" << g.hex(4) << ": " << g.word() << " " << g.hex(10) << "\n";
        return o.s;
    }
    return "";
}

const std::string &input(int lines) {
    static std::map<int, std::string> made;
    auto it = made.find(lines);
    if (it == made.end()) it = made.emplace(lines, header_of(lines)).first;
    return it->second;
}

// The number of To addresses the input was made with.
int to_addresses(int lines) {
    for (int to_count = to_count_of(lines); to_count >= 1; --to_count) {
        Gen g(20240521u + static_cast<uint64_t>(lines));
        if (static_cast<int>(lines_in(fields(g, to_count, received_of(lines)))) <= lines) return to_count;
    }
    return 0;
}

// ---- ours ----------------------------------------------------------------------------

rp_replyval append_line(void *context, const bigvstring *line, da_flags) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

struct World {
    std::string root, error;
    ~World() {
        if (root.empty()) return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

World &world() {
    static World w;
    static const bool started = [] {
        w.error = vorl::bench::start_site_a("vorl-header-instance-bench", &w.root);
        if (!w.error.empty()) return false;
        if (mm_lookup_channel("l") == nullptr || mm_lookup_channel("tcp_local") == nullptr) {
            w.error = "site-a lacks l or tcp_local";
            return false;
        }
        mm_lookup_channel("l")->validatelocal = 0;
        os_environment.queue_cache_mode = 1;
        return true;
    }();
    (void)started;
    return w;
}

// One message taken in on l, its text ended, and the state of its end of
// submission set up for tcp_local, as the write-out sets up a destination.
class OurCopy {
  public:
    explicit OurCopy(const std::string &header) {
        mmc_sbinit(&c_);
        char channel[33];
        snprintf(channel, sizeof channel, "%-32s", "l");
        vstring ret{}, envelope_id{}, none{}, recipient{};
        initstrings(&ret, "sender@site-a.example");
        initstrings(&recipient, "someone@remote.example");
        if (mmc_winit(c_, channel, &ret, &envelope_id) != RP_OK || mmc_wadr(c_, &none, &recipient) != RP_OK) return;
        const std::string text = header + "\nThe body.\n";
        bigvstring piece;
        for (size_t at = 0; at < text.size(); at += BIGVSTRING_CAPACITY) {
            const size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
            piece.length = static_cast<int32_t>(n);
            std::memcpy(piece.body, text.data() + at, n);
            if (mmc_bigwtxt(c_, &piece, 0) != RP_OK) return;
        }
        (void)vorl::enqueue::finish_text(c_);
        s_.context = c_;
        s_.rough_size = -1;
        s_.partial_maxblocks = s_.partial_maxlines = INT32_MAX;
        s_.priority = -1;
        s_.previous_delivery_receipt = MM_RECEIPT_DEFAULT;
        s_.sensitivity = -1;
        s_.previous_sequence_number = 0;  // a recipient's, who has none
        s_.default_charset_index = -1;
        std::memset(s_.expiry_date, ' ', sizeof s_.expiry_date);
        dest_ = mm_lookup_channel("tcp_local");
        c_->mm_destination_channel = dest_;
        c_->mm_real_channel = dest_;
        s_.plan = &plan_;
        plan_.estimate = vorl::enqueue::destination_setup(&s_, dest_);
        int32_t index = 0;
        for (int32_t i = 1; i <= mm_master_table->channel_table_use; ++i)
            if (channel_index_to_ptr(i) == dest_) index = i;
        vorl::enqueue::decide_destination(&s_, dest_, index);
        trim_ = vorl::enqueue::channel_trim_options(c_->mm_real_channel);
        ready_ = true;
    }
    ~OurCopy() {
        if (c_ != nullptr) mmc_wkill(c_);
        mmc_sbend(&c_);
    }
    OurCopy(const OurCopy &) = delete;
    OurCopy &operator=(const OurCopy &) = delete;
    bool ready() const { return ready_ && c_->mm_fixup_result; }

    // The message header read again from text (without the fix-ups the
    // intake ran, which change nothing in the benchmark's headers).
    void reread(const std::string &text) {
        he_line_buffer **read = c_->mm_message_header[c_->mm_readwhich == 1 ? 1 : 0];
        he_dispose_header(read);
        he_state *state = nullptr;
        he_push_header(&state, read, text.data(), -static_cast<int>(text.size()));
        free(state);
    }

    // One copy's header into out (emptied first).
    void make(std::string *out) {
        out->clear();
        he_header h;
        he_init_header(h);
        vorl::enqueue::build_header_instance(h, false, true, &s_);
        he_write_aligned_header(h, dest_->headerlinelength, dest_->headerlineincrement, dest_->headerlabelalignment,
                                trim_, out, append_line);
        he_dispose_header(h);
    }

  private:
    mm_context *c_ = nullptr;
    wtend_state s_{};
    destination_plan plan_;
    mm_channel *dest_ = nullptr;
    he_header_options *trim_ = nullptr;
    bool ready_ = false;
};

// ---- GMime ---------------------------------------------------------------------------

// The header list of the message GMime made of the bytes, written into
// sink (emptied first) after every field's decoded value was set back;
// the bytes written.
size_t gmime_copy(GByteArray *bytes, GMimeStream *sink) {
    size_t written = 0;
    gmime_side::with_message(bytes, [&](GMimeMessage *m) {
        if (m == nullptr) return;
        GMimeFormatOptions *format = g_mime_format_options_get_default();
        GMimeHeaderList *list = g_mime_object_get_header_list(GMIME_OBJECT(m));
        const int count = g_mime_header_list_get_count(list);
        for (int i = 0; i < count; ++i) {
            GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
            const char *value = g_mime_header_get_value(header);
            char *decoded = g_strdup(value != nullptr ? value : "");
            g_mime_header_set_value(header, format, decoded, "utf-8");
            g_free(decoded);
        }
        g_mime_stream_reset(sink);
        if (GMIME_IS_STREAM_MEM(sink))
            g_byte_array_set_size(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink)), 0);
        const ssize_t n = g_mime_header_list_write_to_stream(list, format, sink);
        written = n > 0 ? static_cast<size_t>(n) : 0;
    });
    return written;
}

std::string gmime_text(int lines) {
    GByteArray *bytes = gmime_side::byte_array(input(lines) + "\nThe body.\n");
    GMimeStream *sink = g_mime_stream_mem_new();
    const size_t n = gmime_copy(bytes, sink);
    GByteArray *a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
    std::string text(reinterpret_cast<const char *>(a->data), n);
    g_object_unref(sink);
    g_byte_array_free(bytes, TRUE);
    return text;
}

// ---- the check -----------------------------------------------------------------------

struct ReadBack {
    int to = -1;
    std::string subject;
    int64_t date = 0;
};

// What GMime reads back from a written header.
ReadBack read_back(const std::string &header) {
    ReadBack r;
    GByteArray *bytes = gmime_side::byte_array(header + "\nx\n");
    gmime_side::with_message(bytes, [&](GMimeMessage *m) {
        if (m == nullptr) return;
        InternetAddressList *to = g_mime_message_get_to(m);
        r.to = to != nullptr ? internet_address_list_length(to) : 0;
        const char *subject = g_mime_message_get_subject(m);
        r.subject = subject != nullptr ? subject : "";
        GDateTime *date = g_mime_message_get_date(m);
        r.date = date != nullptr ? g_date_time_to_unix(date) : 0;
    });
    g_byte_array_free(bytes, TRUE);
    return r;
}

std::string describe(const ReadBack &r) {
    return "To " + std::to_string(r.to) + ", Subject \"" + r.subject + "\", Date " + std::to_string(r.date);
}

// A written header from its second field on: the first is this hop's
// Received line, which carries the time it was made.
std::string after_first_field(const std::string &header) {
    size_t at = header.find('\n');
    while (at != std::string::npos && at + 1 < header.size() && (header[at + 1] == ' ' || header[at + 1] == '\t'))
        at = header.find('\n', at + 1);
    return at == std::string::npos ? "" : header.substr(at + 1);
}

// Empty when both outputs read back as the input says.
std::string check(int lines) {
    if (input(lines).empty() || static_cast<int>(lines_in(input(lines))) != lines)
        return "no header of " + std::to_string(lines) + " lines was made";
    if (!world().error.empty()) return world().error;
    gmime_side::null_sink();  // GMime set up
    OurCopy ours(input(lines));
    if (!ours.ready()) return "the submission context could not be made";
    std::string text;
    ours.make(&text);
    const ReadBack a = read_back(text), b = read_back(gmime_text(lines));
    const int want = to_addresses(lines);
    if (a.to != want || a.subject != kSubjectText || a.date == 0)
        return "ours reads back as " + describe(a) + ", want To " + std::to_string(want);
    if (b.to != want || b.subject != kSubjectText || b.date != a.date)
        return "GMime's reads back as " + describe(b) + ", ours as " + describe(a);
    std::string again;
    ours.reread(input(lines) + "\n");
    ours.make(&again);
    if (after_first_field(again) != after_first_field(text))
        return "the header read again makes another copy:\n" + again + "\nnot\n" + text;
    return "";
}

const std::string &checked(int lines) {
    static std::map<int, std::string> done;
    auto it = done.find(lines);
    if (it == done.end()) it = done.emplace(lines, check(lines)).first;
    return it->second;
}

void counters(benchmark::State &state, int lines, size_t out_bytes, size_t out_lines) {
    const double n = static_cast<double>(state.iterations()) * lines;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out_bytes));
    state.counters["lines"] = lines;
    state.counters["to_addresses"] = to_addresses(lines);
    state.counters["out_lines"] = static_cast<double>(out_lines);
    state.counters["lines_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["s_per_line"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_vorl(benchmark::State &state, bool read) {
    const int lines = static_cast<int>(state.range(0));
    if (!checked(lines).empty()) {
        state.SkipWithError(("skipped: " + checked(lines)).c_str());
        return;
    }
    OurCopy ours(input(lines));
    std::string out;
    ours.make(&out);
    const size_t bytes = out.size(), out_lines = lines_in(out);
    const std::string text = input(lines) + "\n";
    for (auto _ : state) {
        if (read) ours.reread(text);
        ours.make(&out);
        benchmark::DoNotOptimize(out.data());
    }
    counters(state, lines, bytes, out_lines);
}

void BM_gmime(benchmark::State &state) {
    const int lines = static_cast<int>(state.range(0));
    if (!checked(lines).empty()) {
        state.SkipWithError(("skipped: " + checked(lines)).c_str());
        return;
    }
    GByteArray *bytes = gmime_side::byte_array(input(lines) + "\nThe body.\n");
    GMimeStream *sink = g_mime_stream_mem_new();
    const std::string text = gmime_text(lines);
    for (auto _ : state) benchmark::DoNotOptimize(gmime_copy(bytes, sink));
    counters(state, lines, text.size(), lines_in(text));
    g_object_unref(sink);
    g_byte_array_free(bytes, TRUE);
}

}  // namespace

BENCHMARK_CAPTURE(BM_vorl, copy, false)->Name("header_instance/vorl")->Arg(10)->Arg(40)->Arg(160)->Arg(640)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmime)->Name("header_instance/gmime")->Arg(10)->Arg(40)->Arg(160)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_vorl, read, true)->Name("header_instance_read/vorl")->Arg(10)->Arg(40)->Arg(160)->Arg(640)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmime)->Name("header_instance_read/gmime")->Arg(10)->Arg(40)->Arg(160)->Arg(640)
    ->Unit(benchmark::kMicrosecond);
