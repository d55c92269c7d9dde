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
#include "vorl/queue/dequeue.h"

namespace {

struct Reading {
    bool opened = false;
    rp_replyval end = 0;
    std::vector<std::string> recipients;
};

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
        bigvstring line;
        hugevstring huge;
        da_flags flags = 0;
        vstring when;
        bigvstring why;
        for (n = 0; quc_rtxt(c, &line, &flags) == 9; check_point(c)) check(++n <= bound);
        for (n = 0; quc_rreason(c, &when, &why) != 139 && c->qu_eof_flag; check_point(c)) check(++n <= bound);
        if (quc_rbtxt(c) == 9)
            for (n = 0; quc_hugertxt(c, &huge, &flags) == 9; check_point(c)) check(++n <= bound);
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
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::string path = directory() + "/ZZ00000000000001.00";
    // Every call reads at least one line or byte.
    const size_t bound = size + 16;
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
    return 0;
}
