// x400_addr_info_fuzz.cc - the MTAID address file reader on arbitrary
// bytes.  Every group read has an MTAID and blocks of at most ten
// recipients whose address list holds exactly their addresses; what is
// read is written again (or refused) and, when written, reads back into
// the same groups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorl/x400/addr_info.h"
#include "x400_fuzz_kit.h"

using namespace x400fuzz;

namespace {

std::string describe(const x400_addr_info *info, const vstring &from) {
    std::string out(from.body, from.length);
    for (; info != nullptr; info = info->link) {
        check(info->mtaid.length > 0 && info->mtaid.length <= 251, "MTAID length");
        out += "\n" + std::string(info->mtaid.body, info->mtaid.length);
        for (const x400_addr_bytes *b = info->bytes; b != nullptr; b = b->link) {
            check(b->listsize >= 1 && b->listsize <= X400_ADDR_BYTES_MAX, "block size");
            int32_t at = 0;
            for (int32_t i = 0; i < b->listsize; ++i) {
                check(at < b->addrlist.length, "address list holds every recipient");
                const int32_t n = static_cast<unsigned char>(b->addrlist.body[at]);
                out += " " + std::to_string(b->bytelist[i]) + ":" + std::string(b->addrlist.body + at + 1, n);
                at += 1 + n;
            }
            check(at == b->addrlist.length, "address list ends with the last recipient");
        }
    }
    return out;
}

std::string read_all(const char *data, size_t size, x400_addr_info **info, vstring *from) {
    FILE *f = fmemopen(const_cast<char *>(data), size, "r");
    if (f == nullptr) return "";
    x400_read_addr_info(f, info, from);
    std::fclose(f);
    return describe(*info, *from);
}

// Writes the records; the text, or "" when the writer refused them.
std::string write_all(const x400_addr_info *info, const vstring &from) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    const bool written = x400_write_addr_info(out, info, &from);
    std::fclose(out);
    std::string text = written ? std::string(buf, len) : std::string();
    std::free(buf);
    return text;
}

}  // namespace

// Addresses cut to fit their lines may change once; after that a written
// file reads back into records that write the same text again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    x400_addr_info *info = nullptr;
    vstring from;
    read_all(reinterpret_cast<const char *>(data), size, &info, &from);
    const std::string w1 = write_all(info, from);
    x400_dispose_addr_info(&info);
    if (w1.empty()) return 0;
    x400_addr_info *again = nullptr;
    const std::string second = read_all(w1.data(), w1.size(), &again, &from);
    const std::string w2 = write_all(again, from);
    x400_dispose_addr_info(&again);
    check(w2 == w1, "a written file writes back the same");
    x400_addr_info *third = nullptr;
    check(read_all(w2.data(), w2.size(), &third, &from) == second, "and reads back the same");
    x400_dispose_addr_info(&third);
    return 0;
}
