// api_send_content_fuzz.cc - the one-call submission's content reader over
// random sources.
//
// Input: a settings byte pair per source (up to four sources: what it
// contains, mode, encoding, dot mode, attachment name, a content type from
// a short list), then the data the sources' routines hand out: per call a
// status byte (a status other than OK ends the source), a length word that
// may be negative or far beyond the buffer, and the bytes.  The reader is
// drained to its end; every line it gives must fit a line buffer and
// carry its flag, and the run must end within a bound of reads.  No file
// is opened and nothing is submitted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "api/send_internal.h"
#include "fuzz_lines.h"
#include "vorl/header/model.h"
#include "vorl/md.h"
#include "vorl/status.h"

namespace {

FuzzedDataProvider *feed = nullptr;

int32_t routine(char *buffer, int32_t *length) {
    if (feed == nullptr || feed->remaining_bytes() == 0) return VORL__EOF;
    const uint8_t kind = feed->ConsumeIntegral<uint8_t>();
    if (kind % 16 == 0) return VORL__EOF;
    if (kind % 16 == 1) return VORL__NO;
    const int32_t capacity = *length;
    const std::string data = feed->ConsumeRandomLengthString(static_cast<size_t>(capacity));
    memcpy(buffer, data.data(), data.size());
    const uint8_t how = feed->ConsumeIntegral<uint8_t>();
    *length = how == 0 ? -1 : how == 1 ? 70000 : static_cast<int32_t>(data.size());
    return VORL__OK;
}

constexpr const char *kTypes[] = {"", "text/plain; charset=us-ascii", "multipart/mixed", "application/x-y; a=b"};
constexpr int32_t kModes[] = {-1, 0, 4, 5, 6};
constexpr int32_t kEncodings[] = {-1, 0, 3, 7, 10, 11, 17, 21};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        vorl::fuzz::start_caches();
        he_init_lookaside_caches();
        md_init_lookaside_caches();
        return true;
    }();
    (void)started;
    FuzzedDataProvider in(data, size);
    feed = &in;
    vorl::send::send_request request;
    const int sources = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < sources; ++i) {
        const uint8_t a = in.ConsumeIntegral<uint8_t>(), b = in.ConsumeIntegral<uint8_t>();
        vorl::send::source_record s;
        s.contains = static_cast<vorl::send::contains_kind>(a % 3);
        s.mode = s.contains == vorl::send::contains_body ? kModes[(a / 3) % 5] : 0;
        s.encoding = s.contains == vorl::send::contains_body ? kEncodings[b % 8] : 0;
        s.separator = (a & 0x80) ? "\r\n" : "";
        s.separator_given = (a & 0x80) != 0;
        s.dot_mode = (b / 8) % 3;
        s.attachment = (b / 24) % 3;
        s.attachment_name = "name.bin";
        s.content_type = kTypes[(b / 72) % 4];
        s.routine = (a & 0x40) ? routine : nullptr;
        request.sources.push_back(s);
    }
    request.header_values[VORL_HDR_SUBJECT - VORL_HDR_FROM] = "?ask|default?";
    if (in.ConsumeBool()) request.extra_lines.push_back("X-Extra: 1\r\nFrom: x");
    {
        vorl::send::content_reader reader(request, "someone@example.org");
        bigvstring line;
        da_flags flags = 0;
        for (long reads = 0;; ++reads) {
            if (reads > 2000000) __builtin_trap();  // the reader must come to an end
            const int32_t status = reader.read_line(&line, &flags);
            if (status != VORL__OK) break;
            if (line.length < 0 || line.length > BIGVSTRING_CAPACITY || flags > 1) __builtin_trap();
        }
    }
    feed = nullptr;
    return 0;
}
