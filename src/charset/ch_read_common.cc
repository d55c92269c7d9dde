// ch_read_common.cc - the reading rules shared by the character-set table
// files (interface in ch_read_common.h).
//
// Diagnostics: an open failure sets reply 170 with the caller's text and
// the open's two operating-system values; content failures reply 201 with
// the caller's text followed by " -- line #N of TYPE file".
#include "charset/ch_read_common.h"

#include <algorithm>

#include "vorl/os/files.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::charset {

int32_t ch_table_file::open(const char *logical_name, std::string_view open_failure, bool missing_ok) {
    close();
    line_ = 0;
    vstring name = ch_vs(logical_name);
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&stream_, &name, read_only, 0, &e1, &e2);
    if (opened == 1 && stream_ != nullptr) return 1;
    stream_ = nullptr;
    if (opened == 0 && missing_ok) return 0;
    set_reply(RP_FOPN, open_failure, e1, e2);
    return opened == 0 ? 0 : -1;
}

ch_line_kind ch_table_file::next(std::string *line) {
    line->clear();
    if (stream_ == nullptr) return ch_line_end;
    // The first 251 characters are kept; the rest of a longer physical
    // line is read and dropped.  The stream belongs to this reader alone.
    std::string raw;
    int c = 0;
    bool any = false;
    while ((c = getc_unlocked(stream_)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (raw.size() < kTableLineLength) raw.push_back(static_cast<char>(c));
    }
    if (!any) return ch_line_end;
    ++line_;
    if (!raw.empty() && raw[0] == '!') return ch_line_comment;
    *line = ch_compress(raw);
    return ch_line_text;
}

bool ch_table_file::fail(std::string_view text) {
    set_reply(RP_NO, text);
    return fail_current();
}

bool ch_table_file::fail_current() {
    ch_global_reply.rp_val = RP_NO;
    append_position(line_, type_name_);
    close();
    return false;
}

void ch_table_file::close() {
    if (stream_ != nullptr) os_close_file(stream_);
    stream_ = nullptr;
}

std::string ch_compress(std::string_view s) {
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

std::string_view ch_word(std::string_view line, int n) {
    std::string_view rest = ch_rest(line, n);
    return rest.substr(0, rest.find(' '));
}

std::string_view ch_rest(std::string_view line, int n) {
    size_t pos = 0;
    for (int i = 1; i < n; ++i) {
        const size_t blank = line.find(' ', pos);
        if (blank == std::string_view::npos) return {};
        pos = blank + 1;
    }
    return pos <= line.size() ? line.substr(pos) : std::string_view{};
}

vstring ch_vs(std::string_view s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    return v;
}

bool ch_word_int(std::string_view word, int32_t *value) {
    if (word.empty() || word.size() > VSTRING_CAPACITY) return false;
    vstring v = ch_vs(word);
    int32_t ptr = 1;
    int32_t val = 0;
    if (!getnum(&v, &ptr, &val, nullptr) || ptr <= v.length) return false;
    *value = val;
    return true;
}

}  // namespace vorl::charset
