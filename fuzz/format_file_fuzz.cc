// format_file_fuzz.cc - address-format files of returned messages: random
// file contents read into the format chain, from a memory stream and, by
// the first byte, through the environment variable and the file itself.
//
// Input: byte 0 (1: the contents are also written to a file that
// VORL_FUZZ_ADDRESS_FORMAT names and read by name, with the default
// format named after it), then the file's contents.
//
// Properties: nothing crashes or leaks; the chain holds the file's lines
// in order, each cut at 8191 characters, at most 1000 of them, every one
// with tag 3, and one empty tag-3 line after them; read by name the chain
// is the same.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "enqueue/returns_internal.h"
#include "vorl/util/strings.h"

namespace {

using vorl::enqueue::format_chain;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "format_file_fuzz: %s\n", what);
    abort();
}

// The lines the chain must hold, found by splitting at each line feed.
std::vector<std::string> expected_lines(std::string_view contents) {
    std::vector<std::string> lines;
    while (!contents.empty() && static_cast<int32_t>(lines.size()) < vorl::enqueue::kFormatFileLines) {
        const size_t lf = contents.find('\n');
        const std::string_view line = contents.substr(0, lf);
        lines.emplace_back(line.substr(0, vorl::enqueue::kFormatLineLength));
        if (lf == std::string_view::npos) break;
        contents.remove_prefix(lf + 1);
    }
    lines.emplace_back();
    return lines;
}

void check_chain(const format_chain &chain, const std::vector<std::string> &want) {
    size_t i = 0;
    const bigvstringl *prev = nullptr;
    for (const bigvstringl *l = chain.first; l != nullptr; prev = l, l = l->link, ++i) {
        check(i < want.size(), "more lines than the file holds");
        check(reinterpret_cast<intptr_t>(l->index) == vorl::enqueue::kFormatLineTag, "a line without tag 3");
        check(l->prev == prev, "a broken back link");
        check(std::string_view(l->val.body, static_cast<size_t>(l->val.length)) == want[i], "a line differs");
    }
    check(i == want.size(), "fewer lines than the file holds");
    check(chain.last == prev, "the last node is not the chain's end");
}

std::string scratch_file() {
    static const std::string path = [] {
        char templ[] = "/tmp/format_file_fuzz.XXXXXX";
        const int fd = mkstemp(templ);
        check(fd >= 0, "no scratch file");
        close(fd);
        setenv("VORL_FUZZ_ADDRESS_FORMAT", templ, 1);
        unsetenv("VORL_NONE_ADDRESS_FORMAT");
        atexit([] { unlink(getenv("VORL_FUZZ_ADDRESS_FORMAT")); });
        return std::string(templ);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool by_name = (data[0] & 1) != 0;
    const std::string_view contents(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::vector<std::string> want = expected_lines(contents);

    format_chain chain;
    FILE *stream = fmemopen(const_cast<char *>(contents.data()), contents.size(), "r");
    if (contents.empty()) stream = fopen("/dev/null", "r");
    check(stream != nullptr, "no stream");
    vorl::enqueue::append_format_file(&chain, stream);
    fclose(stream);
    check_chain(chain, want);
    vorl::enqueue::dispose_format_chain(&chain);

    if (by_name) {
        const std::string path = scratch_file();
        FILE *out = fopen(path.c_str(), "wb");
        check(out != nullptr, "the scratch file cannot be written");
        fwrite(contents.data(), 1, contents.size(), out);
        fclose(out);
        vstring names{}, detail{};
        initstrings(&names, "FUZZ,NONE");
        vorl::enqueue::build_format_chain(&chain, &names, &detail);
        check_chain(chain, want);
        vorl::enqueue::dispose_format_chain(&chain);
    }
    return 0;
}
