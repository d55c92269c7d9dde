// option_read.cc - reading option files into option lists.
//
// Interface: read_options (an open stream, through the include-file reader:
// tailor references, include lines, comment lines '!', ';', '#'),
// read_options_file (by logical name), read_options_func (lines from the
// caller, taken exactly as delivered).  All three share one line handler.
//
// A line is NAME=value (the name is the text before the first '=' with its
// blanks compressed, 1 to 80 characters; the value everything after it) or,
// where group headers are recognised, [name=value] or [name].  A value
// ending in a backslash goes on with the next line (backslash removed);
// an empty line or the end of the text ends it; a value that is a lone
// backslash takes the whole next line.  Group headers are never continued.
//
// Diagnostics, only while option_log has set a mask, to the debug output:
// bit 1 "---- option file start/end ----" and each input line ("input: "),
// bit 2 the interpreted options; on failure "**** Error reading option
// file ****".  Secret values are masked (option_debug.h).  A reading that
// fails keeps the records read before it.
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "util/charset.h"
#include "util/option_debug.h"
#include "util/option_store.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"

namespace {

using namespace vorl::opt;

constexpr rp_replyval reply_eof = RP_EOF;

enum class Got { line, end, failed };

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view text_of(const bigvstring &line) {
    return {line.body, static_cast<size_t>(std::clamp(line.length, 0, BIGVSTRING_CAPACITY))};
}

// Leading and trailing blanks and tabs removed, inner runs made one blank.
// Returns false when the result would exceed 80 characters.
bool compress_name(std::string_view in, char (&out)[name_max + 1], int32_t *len) {
    size_t a = 0, b = in.size();
    while (a < b && is_blank(in[a])) ++a;
    while (b > a && is_blank(in[b - 1])) --b;
    int32_t n = 0;
    for (size_t i = a; i < b; ++i) {
        if (is_blank(in[i]) && is_blank(in[i - 1])) continue;
        if (n == name_max) return false;
        out[n++] = is_blank(in[i]) ? ' ' : in[i];
    }
    *len = n;
    return true;
}

// Lines through the include-file reader.
class StackSource {
public:
    StackSource(FILE **f, int32_t flags) : flags_(flags) {
        std::memset(&stack_, 0, sizeof stack_);
        stack_.first_ptr = f;
        stack_.index = 1;
        stack_.report = (flags & OPTION_READ_REPORT) != 0;
        stack_.report_names = FALSE;
        stack_.trim = (flags & OPTION_READ_TRIM) ? FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY : 0;
        stack_.maxind = (flags & OPTION_READ_NOINCLUDE) ? 0 : INDIRECT_FILE_STACK_DEPTH;
        stack_.flags = (!(flags & OPTION_READ_NOINCLUDE) && (flags & OPTION_READ_READCONFIG)) ? FILE_STACK_READCONFIG : 0;
    }
    ~StackSource() { close_file_stack(&stack_); }
    StackSource(const StackSource &) = delete;
    StackSource &operator=(const StackSource &) = delete;

    Got next(bigvstring *line) {
        for (;;) {
            int32_t e1 = 0, e2 = 0;
            const int32_t r = bigread_file_stack(&stack_, &comments_, line, &e1, &e2);
            if (r == 1) return Got::line;
            if (r == 0) return Got::end;
            if (r != 2) return Got::failed;  // 2 (a new include file) is not asked for
        }
    }
    bool groups_here() const {
        if (flags_ & OPTION_READ_NOGROUPS) return false;
        return !(flags_ & OPTION_READ_TOPGROUPS) || stack_.index <= 1;
    }
    static constexpr std::string_view error_text = "**** Error reading option file *********\n";

private:
    int32_t flags_;
    indirect_file_stack stack_;
    charset comments_ = vorl::charset_of("!;#");
};

// Lines from the caller's routine.
class FuncSource {
public:
    FuncSource(void *context, option_read_line read_line) : context_(context), read_line_(read_line) {}
    Got next(bigvstring *line) {
        line->length = 0;
        const rp_replyval r = read_line_(context_, line);
        if (r == reply_eof) return Got::end;
        if (r >= 128) return Got::failed;
        line->length = std::clamp(line->length, 0, BIGVSTRING_CAPACITY);
        line->body[line->length] = '\0';
        return Got::line;
    }
    bool groups_here() const { return true; }
    static constexpr std::string_view error_text = "**** Error reading option file ****\n";

private:
    void *context_;
    option_read_line read_line_;
};

// The reading of one text into a list.
template <class Source>
class Reader {
public:
    Reader(Source &source, option **options) : source_(source), options_(options) {
        for (option *o = *options; o != nullptr; o = o->link) last_ = o;
        dump_from_ = last_;
        packer_ = Packer(last_ == nullptr ? nullptr : continue_node(last_->optvalptr));
    }

    bool run() {
        const int32_t mask = logging_mask.load(std::memory_order_relaxed);
        if (mask & OPTION_LOG_ECHO) debug_message("---- option file start ----------------------\n");
        bool ok = true;
        for (;;) {
            const Got g = fetch(false);
            if (g == Got::end) break;
            if (g == Got::failed || !handle_line()) {
                ok = false;
                break;
            }
        }
        report(mask, ok);
        return ok;
    }

private:
    Got fetch(bool continuation) {
        const Got g = source_.next(&line_);
        if (g == Got::line && (logging_mask.load(std::memory_order_relaxed) & OPTION_LOG_ECHO))
            echo(continuation);
        return g;
    }

    void echo(bool continuation) {
        std::string text = "input: ";
        const std::string_view line = text_of(line_);
        const size_t eq = line.find('=');
        if (continuation && secret_)
            text += secret_mask;
        else if (eq != std::string_view::npos && is_secret_name(line.substr(0, eq)))
            text.append(line.substr(0, eq + 1)).append(secret_mask);
        else
            text += line;
        text += '\n';
        debug_message(text);
    }

    // One line of the main loop; false fails the reading.
    bool handle_line() {
        std::string_view line = text_of(line_);
        if (line.empty() || line[0] == '!' || line[0] == ';' || line[0] == '#') return true;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) eq = line.size();
        bool group = false;
        size_t name_from = 0;
        if (source_.groups_here()) {
            size_t first = 0;
            while (first < eq && is_blank(line[first])) ++first;
            size_t last = line.size();
            while (last > 0 && is_blank(line[last - 1])) --last;
            if (first < eq && line[first] == '[' && last > 0 && line[last - 1] == ']' && last - 1 > first) {
                group = true;
                line = line.substr(0, last - 1);
                eq = std::min(eq, line.size());
                name_from = first + 1;
            }
        }
        if (!group && eq == line.size()) return false;
        char name[name_max + 1];
        int32_t name_len = 0;
        if (!compress_name(line.substr(name_from, eq - name_from), name, &name_len) || name_len == 0) return false;
        option *o = append(name, name_len, group);
        if (o == nullptr) return false;
        const std::string_view value = eq < line.size() ? line.substr(eq + 1) : std::string_view();
        return group ? store_whole(o, value) : store_value(o, value);
    }

    option *append(const char *name, int32_t len, bool group) {
        auto *o = static_cast<option *>(malloc(sizeof(option)));
        if (o == nullptr) return nullptr;
        clear_record(o);
        set_name(o, name, len);
        o->groupname = group;
        if (last_ == nullptr)
            *options_ = o;
        else
            last_->link = o;
        last_ = o;
        return o;
    }

    bool store_whole(option *o, std::string_view value) {
        packer_.begin(value_slice(o));
        packer_.put(value);
        packer_.end();
        return true;
    }

    // An ordinary value with its continuation lines.
    bool store_value(option *o, std::string_view first) {
        if (first.empty() || first.back() != '\\') return store_whole(o, first);
        secret_ = is_secret_name(name_of(o));
        std::string head(first);  // the line buffer is reused by the reads below
        bool continues = false;
        while (!head.empty() && head.back() == '\\') {
            head.pop_back();
            if (!head.empty()) {
                continues = true;
                break;
            }
            const Got g = fetch(true);
            if (g == Got::failed) return false;
            if (g == Got::end) break;
            head.assign(text_of(line_));
        }
        packer_.begin(value_slice(o));
        packer_.put(head);
        while (continues) {
            const Got g = fetch(true);
            if (g == Got::failed) return false;
            std::string_view more = g == Got::line ? text_of(line_) : std::string_view();
            if (more.empty()) break;
            continues = more.back() == '\\';
            if (continues) more.remove_suffix(1);
            packer_.put(more);
        }
        packer_.end();
        secret_ = false;
        return true;
    }

    void report(int32_t mask, bool ok) {
        if (mask == 0) return;
        if (!ok) debug_message(Source::error_text);
        if (mask & OPTION_LOG_ECHO) debug_message("---- option file end ------------------------\n");
        if (mask & OPTION_LOG_DUMP) {
            DebugLock lock;
            FILE *out = os_output_file();
            if (out != nullptr) {
                fputs("---- interpreted options start --------------\n", out);
                write_options_masked(out, dump_from_ != nullptr ? dump_from_ : *options_);
                fputs("---- interpreted options end ----------------\n", out);
            }
        }
    }

    Source &source_;
    option **options_;
    option *last_ = nullptr;
    option *dump_from_ = nullptr;
    Packer packer_;
    bigvstring line_;
    bool secret_ = false;
};

template <class Source>
bool read_with(Source &source, option **options) {
    try {
        Reader<Source> reader(source, options);
        return reader.run();
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

extern "C" {

boolean read_options(FILE *f, option **options, int32_t flags) {
    if (f == nullptr || options == nullptr) return FALSE;
    StackSource source(&f, flags);
    return read_with(source, options) ? TRUE : FALSE;
}

boolean read_options_file(vstring *filename, option **options, int32_t flags) {
    if (options == nullptr) return FALSE;
    *options = nullptr;
    if (filename == nullptr) return FALSE;
    FILE *f = nullptr;
    int32_t errno1 = 0, errno2 = 0;
    const int32_t opened = os_open_file(&f, filename, read_only, 0, &errno1, &errno2);
    if (opened == 0) return TRUE;
    if (opened != 1 || f == nullptr) return FALSE;
    const boolean ok = read_options(f, options, flags);
    os_close_file(f);
    return ok;
}

boolean read_options_func(void *icontext1, rp_replyval (*read_line)(void *, bigvstring *), option **options,
                          int32_t flags) {
    (void)flags;
    if (read_line == nullptr || options == nullptr) return FALSE;
    FuncSource source(icontext1, read_line);
    return read_with(source, options) ? TRUE : FALSE;
}

}  // extern "C"
