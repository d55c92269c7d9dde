// queue_file_fuzz.cc - arbitrary bytes read as a message file through every
// reader of the dequeue context, mapped and as a stream.
//
// The input is written as a file in a channel's queue directory under a
// message-file name and opened twice, once with DEQUEUE_MAP on and once
// off (a bogus file is deleted by the open, so it is written again).  Each
// opening reads the recipients, the text by lines (both sizes), the
// attempt records, rewinds, reads the header into the header model, the
// block of a mapped file and the records again, then leaves the file
// (quc_deend).  Every call must end: each loop is bounded by the number of
// lines the file can hold.  The read point never leaves the mapping, and
// a block handed out lies inside it.  Both ways of reading give the same
// recipients: equal lists when both found the boundary; when the mapped
// reading did not, because its last line has no LF, the stream's list
// either equals it (the boundary was that line) or has that line as one
// more address.
//
// A marker in the input (0xFF, a length word, a fill byte; four at most)
// stands for a run of 8,191 to 100,000 fill bytes, so that short inputs
// reach text lines longer than the readers' buffers.  When the file has a
// boundary (not the legacy one) and a text line equal to it after it, the
// text as quc_rtxt and quc_hugertxt hand it out, pieces joined and a line
// feed after each line, is the file's text lines with one CR before each
// LF dropped, both ways of reading: no byte of a long line is lost.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vorl/config/master.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "fuzz_pieces.h"
#include "vorl/queue/dequeue.h"

namespace {

struct Reading {
    bool opened = false;
    rp_replyval end = 0;
    std::vector<std::string> recipients;
    std::string boundary;     // as the recipients' reading took it
    int32_t text_start = -1;  // the mapped file's first text byte
    std::string text, huge;   // the text by lines, joined
    bool huge_read = false;
};

// A text line handed out, onto the text read so far.
template <typename S>
void join(std::string *text, const S &line) {
    text->append(line.body, static_cast<size_t>(line.length > 0 ? line.length : 0));
}

// The input with its markers expanded.
std::string expanded(const uint8_t *data, size_t size) {
    std::string out;
    int markers = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff && markers < 4 && i + 3 < size) {
            out.append(vorl::fuzz::long_line_length(data[i + 1] | data[i + 2] << 8), static_cast<char>(data[i + 3]));
            i += 3;
            ++markers;
            continue;
        }
        out += static_cast<char>(data[i]);
    }
    return out;
}

// The text of a file from its first text byte: each line up to a line
// equal to the boundary, one CR before its LF dropped, with a line feed;
// false when no such line ends the text (or the boundary is the legacy
// one, whose lines may be escaped).
bool text_of(const std::string &bytes, int32_t start, const std::string &boundary, std::string *text) {
    if (start < 0 || boundary.empty() || boundary == std::string(5, '\x01')) return false;
    for (size_t at = static_cast<size_t>(start); at < bytes.size();) {
        const size_t lf = bytes.find('\n', at);
        if (lf == std::string::npos) return false;
        std::string line = bytes.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == boundary) return true;
        *text += line + "\n";
        at = lf + 1;
    }
    return false;
}

void check(bool ok) {
    if (!ok) abort();
}

std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

void check_point(const qu_context *c) {
    if (c->qu_file_type != QU_FILE_MAPPED) return;
    check(c->qu_position >= 0 && c->qu_position <= c->qu_file_length);
    check(c->qu_char_ptr >= c->qu_file_start && c->qu_char_ptr <= c->qu_file_start + c->qu_file_length);
}

Reading read_file(const std::string &path, const std::string &bytes, bool map, size_t bound) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    mm_master_table->dequeue_map = map ? TRUE : FALSE;
    Reading out;
    qu_context *c = nullptr;
    quc_deinit(&c, "l");
    vstring name{}, ret{}, envid{};
    name.length = static_cast<int32_t>(path.size());
    path.copy(name.body, path.size());
    out.opened = quc_rinit(c, &name, &ret, &envid) == 9;
    if (out.opened) {
        check_point(c);
        vstring original{}, address{};
        size_t n = 0;
        while ((out.end = quc_radr(c, &original, &address)) == 96 || out.end == 97) {
            out.recipients.push_back(str(address) + "|" + str(original));
            check(++n <= bound);
            check_point(c);
        }
        out.boundary = str(c->qu_boundary_string);
        if (map && out.end == 139) out.text_start = c->qu_text_position;
        bigvstring line;
        hugevstring huge;
        da_flags flags = 0;
        vstring when;
        bigvstring why;
        for (n = 0; quc_rtxt(c, &line, &flags) == 9; check_point(c)) {
            check(++n <= bound);
            join(&out.text, line);
        }
        for (n = 0; quc_rreason(c, &when, &why) != 139 && c->qu_eof_flag; check_point(c)) check(++n <= bound);
        if (quc_rbtxt(c) == 9) {
            out.huge_read = true;
            for (n = 0; quc_hugertxt(c, &huge, &flags) == 9; check_point(c)) {
                check(++n <= bound);
                join(&out.huge, huge);
            }
        }
        if (quc_rbtxt(c) == 9) {
            he_header header{};
            he_init_header(header);
            quc_rheader(c, header);
            he_dispose_header(header);
            check_point(c);
        }
        if (quc_rbtxt(c) == 9) {
            char *text = nullptr;
            int32_t length = -1;
            const rp_replyval r = quc_rptr(c, &text, &length);
            if (r == 9 || r == 202) {
                check(length >= 0);
                if (length > 0)
                    check(text >= c->qu_file_start && text + length <= c->qu_file_start + c->qu_file_length);
            }
            check_point(c);
            for (n = 0; quc_rreason(c, &when, &why) != 139 && c->qu_eof_flag; check_point(c)) check(++n <= bound);
        }
    }
    quc_deend(&c);
    check(c == nullptr);
    return out;
}

std::string directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/queue_file_fuzz.XXXXXX";
        const char *made = mkdtemp(pattern);
        const std::string d = std::string(made != nullptr ? made : "/tmp") + "/l";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static mm_master_record master{};
    master.block_size = 1;
    mm_master_table = &master;
    os_environment.queue_cache_mode = 1;
    qu_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes = expanded(data, size);
    const std::string path = directory() + "/ZZ00000000000001.00";
    // Every call reads at least one line or byte.
    const size_t bound = bytes.size() + 16;
    const Reading mapped = read_file(path, bytes, true, bound);
    const Reading stream = read_file(path, bytes, false, bound);
    unlink(path.c_str());
    if (!mapped.opened || !stream.opened) return 0;
    if (mapped.end == 139) {
        check(stream.end == 139 && stream.recipients == mapped.recipients);
    } else if (stream.end == 139) {
        check(stream.recipients == mapped.recipients);
    } else {
        check(stream.recipients.size() == mapped.recipients.size() ||
              stream.recipients.size() == mapped.recipients.size() + 1);
        check(std::equal(mapped.recipients.begin(), mapped.recipients.end(), stream.recipients.begin()));
    }
    std::string text;
    if (mapped.end == 139 && stream.end == 139 && text_of(bytes, mapped.text_start, mapped.boundary, &text)) {
        for (const Reading *r : {&mapped, &stream}) {
            check(r->text == text);
            check(!r->huge_read || r->huge == text);
        }
    }
    return 0;
}
