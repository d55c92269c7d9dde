// mm_size_debug.cc - the size of the message being filtered, and the
// debug function that writes a value of filter code to the debug output.
//
// Interface (mm_functions.h): mm_fn_size and mm_fn_debug, reached through
// mm_eval_function once the contexts are checked (both need a submission
// context).
//
// size: the message's size is the header's and the body's bytes, or, when
// the configuration's block_size is above 1, their blocks times
// block_size (without a loaded configuration the option's default, 1024,
// applies).  Called with no argument its value is that size; else the
// leading tags (:over or :under) and then exactly one integer N: the
// value is 1 when the size is above N for :over or below N for :under,
// else 0.  At debug level above 1 the comparison is traced.
//
// debug: below debug level 2 its argument is not evaluated and its value
// is 0.  Otherwise the argument (an integer, real or set turned into its
// text) is its value, and the debug output gets the time stamp, "Filter
// debug: " and the value on one line: a string's pieces in turn, a list as
// {"first", "second"}.  The line is bounded: a count starts at 30, each
// piece prints at most 8192 minus the count (and adds what it printed), a
// separator adds 6, and printing stops at the first piece with no room.
//
// Diagnostics (into the reason, result 0): "Too few arguments given to
// size", "Multiple comparator arguments given to size", "Unknown tag %v
// given to size", "Too many arguments given to size", "No comparator
// argument given to size", "Argument to size must be an integer"; an
// argument's own failure text.  Debug lines: "Executing sieve size test
// command:", "  message size (N) > M ?" (or "<"), "  test passed" (or
// "failed").
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/config/master.h"
#include "vorl/os/debug.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kDefaultBlockSize = 1024;
constexpr int32_t kDebugStart = 30;
constexpr int32_t kDebugSeparator = 6;

enum class Comparison { none, over, under };

int32_t message_size(const mm_context *m) {
    int32_t block_size = mm_master_table != nullptr ? mm_master_table->block_size : kDefaultBlockSize;
    int64_t size;
    if (block_size > 1)
        size = (static_cast<int64_t>(m->mm_message_size.blocks) + m->mm_header_size.blocks) * block_size;
    else
        size = static_cast<int64_t>(m->mm_message_size.bytes) + m->mm_header_size.bytes;
    if (size > INT32_MAX) return INT32_MAX;
    return size < 0 ? 0 : static_cast<int32_t>(size);
}

void trace_size(int32_t size, Comparison how, int32_t n, bool passed) {
    lock_debug_mutex();
    debug_write_line("Executing sieve size test command:\n");
    debug_write_line("  message size (%d) %s %d ?\n", size, how == Comparison::over ? ">" : "<", n);
    debug_write_line("  test %s\n", passed ? "passed" : "failed");
    unlock_debug_mutex();
}

// Writes the debug line's text, keeping the running count.
struct Bounded {
    FILE *out;
    int32_t count = kDebugStart;

    // Whether a piece would still print something after adding extra.
    bool room(int32_t extra) const { return BIGVSTRING_CAPACITY - count - extra > 0; }
    // Prints what room allows of text; false when there was no room.
    bool piece(std::string_view text) {
        int32_t room = BIGVSTRING_CAPACITY - count;
        if (room <= 0) return false;
        size_t n = text.size() < static_cast<size_t>(room) ? text.size() : static_cast<size_t>(room);
        fwrite(text.data(), 1, n, out);
        count += static_cast<int32_t>(n);
        return true;
    }
};

std::string_view node_text(const bigvstringl *p) {
    return {p->val.body, static_cast<size_t>(p->val.length > 0 ? p->val.length : 0)};
}

void write_debug_value(const sy_value &v) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    lock_debug_mutex();
    os_write_datetime(out, FALSE);
    fputs("Filter debug: ", out);
    Bounded line{out};
    if (v.tvalue == sy_list_type) {
        fputc('{', out);
        for (const bigvstringl *e = v.un.lvalue; e != nullptr; e = e->link) {
            if (e == v.un.lvalue) {
                fputc('"', out);
            } else {
                if (!line.room(kDebugSeparator)) break;
                fputs("\", \"", out);
                line.count += kDebugSeparator;
            }
            line.piece(node_text(e));
        }
        if (v.un.lvalue != nullptr) fputc('"', out);
        fputc('}', out);
    } else if (v.tvalue == sy_string_type) {
        for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link)
            if (!line.piece(node_text(p))) break;
    }
    fputc('\n', out);
    fflush(out);
    unlock_debug_mutex();
}

}  // namespace

int32_t mm_fn_size(mm_call &call) {
    int32_t size = message_size(call.message());
    if (call.argc == 0) {
        sy_set_integer(call.result, size);
        return call.done();
    }
    if (call.argc == 1) return call.fail("Too few arguments given to size");
    Comparison how = Comparison::none;
    int32_t k = 1;
    vstring name;
    while (k <= call.argc && call.tag(k, &name)) {
        std::string_view tag(name.body, static_cast<size_t>(name.length));
        if (tag != "over" && tag != "under") return call.fail_format("Unknown tag %v given to size", &name);
        if (how != Comparison::none) return call.fail("Multiple comparator arguments given to size");
        how = tag == "over" ? Comparison::over : Comparison::under;
        if (++k > call.argc) return call.fail("Too few arguments given to size");
    }
    if (call.argc - k + 1 > 1) return call.fail("Too many arguments given to size");
    if (how == Comparison::none) return call.fail("No comparator argument given to size");
    sy_value limit;
    sy_set_integer(&limit, 0);
    if (!call.eval(k, &limit)) return 0;
    if (limit.tvalue != sy_integer_type) {
        sy_dispose_value(&limit);
        return call.fail("Argument to size must be an integer");
    }
    int32_t n = limit.un.nvalue;
    bool passed = how == Comparison::over ? size > n : size < n;
    if (call.debug() > 1) trace_size(size, how, n, passed);
    sy_set_integer(call.result, passed ? 1 : 0);
    return call.done();
}

int32_t mm_fn_debug(mm_call &call) {
    if (call.debug() < 2) {
        sy_set_integer(call.result, 0);
        return call.done();
    }
    if (!call.eval(1, call.result)) return 0;
    int32_t t = call.result->tvalue;
    if (t == sy_integer_type || t == sy_real_type || t == sy_charset_type) sy_ntos(call.result);
    write_debug_value(*call.result);
    return call.done();
}

}  // namespace vorl::sieve
