// mm_filter_file.cc - filter files: naming a user's or a channel's filter
// file, reading and compiling one, and the filter cache of a submission
// context.
//
// A filter is named by a URL.  A "file:" URL becomes a path by this table
// (prefixes in any case, positions from 0):
//   "file:" + 2 characters or fewer, or no "//" after "file:"
//                            the text after "file:" (a logical name stays one)
//   "file:////..."           from position 8 (the fourth slash)
//   "file:///..."            from position 7 (the third slash)
//   "file://localhost/..."   from position 16 (the slash after the host)
//   "file://host/..."        from position 6 (the host is the first directory)
//
// Reading: the file is opened through the URL layer (the system filter
// with the configuration's include files and every opened include
// reported, a user or channel filter with include lines taken as text;
// in both ";;" lines are comments and every other line is filter text),
// its lines are gathered with a line feed each, and the whole text is
// compiled in statement mode with the filter resolver.  A submission
// context compiles with its own evaluation context (10 variables, policy
// 1), made on first use; without one (the system filter at start-up) the
// compile uses an evaluation context of its own with no submission
// context, no language context and no filter, so the resolver refuses
// every variable.  Every failure of the open (not even a free URL context,
// a locked file) is an open error, never "no filter"; a text longer than
// kMaxFilterText is a read error, and so is a failed include.
//
// The cache: 32 buckets per submission context (sy_hash (name, 5)) of
// compiled filters, names compared exactly as written, since paths are
// case-sensitive.  The source channel's filter is never cached; it is kept
// in mm_source_expression (earlier ones chained behind it through link).
// Each use gets its own mm_sieve over the shared compiled filter, put on
// the context's chain (mm_last_sieve) at the user and channel levels.
//
// Interface (vorl/sieve/filter_file.h): mm_address_to_sieve_file,
// mm_read_sieve_file, mm_process_sieve_file, mm_dispose_sieve_state.
// Diagnostics: replies 170 "Error opening filter file " + name, 170 "Error
// reading filter file", 201 "Error parsing filter expression: " + the
// compiler's reason.  Debug lines: the reader's outcomes above its debug
// level 0 and each line read above 1; the cache's steps above the
// context's debug level 1 (the reader then runs at that level less 2).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sieve/mm_functions.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::sieve {
namespace {

constexpr const char *kSystemFilter = "VORL_TABLE:vorl.filter";
// Open flags: the system filter with configuration includes, every include
// reported; the others with include lines as text.  Both: plain names are
// file names, the file itself in configuration mode, no comment lines but
// ";;" ones, failed includes reported.
constexpr int32_t kSystemFlags = 0x2077;
constexpr int32_t kUserFlags = 0x3067;
// The most filter text read from one file (lines and their line feeds).
// A filter is a page or two of rules; a megabyte is far beyond any real
// one and keeps a runaway file (a log written to the wrong name) from
// filling memory.
constexpr size_t kMaxFilterText = 1024 * 1024;
// Policy and size of the language context a submission context compiles with.
constexpr int32_t kContextVariables = 10;
constexpr int32_t kContextPolicy = 1;
constexpr int32_t kCacheHashBits = 5;

std::string_view text_of(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)};
}

bool prefix_nocase(std::string_view t, std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower_case(static_cast<unsigned char>(t[i])) != lower_case(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

void set_vstring(vstring *v, std::string_view t) { initstring(v, t.data(), static_cast<int32_t>(t.size())); }

// The path of a file URL (see the table above); false for other names.
bool file_url_path(std::string_view name, vstring *path) {
    if (!prefix_nocase(name, "file:")) return false;
    size_t from = 5;
    if (name.size() > 7 && name[5] == '/' && name[6] == '/') {
        if (name[7] == '/') from = name.size() > 8 && name[8] == '/' ? 8 : 7;
        else if (prefix_nocase(name, "file://localhost/")) from = 16;
        else from = 6;
    }
    set_vstring(path, name.substr(from));
    return true;
}

void set_reply(rp_bufstruct *valstr, rp_replyval value, std::string_view head, std::string_view tail,
               int32_t os1, int32_t os2) {
    if (valstr == nullptr) return;
    valstr->rp_val = value;
    set_vstring(&valstr->rp_line, head);
    catnchar(&valstr->rp_line, tail.data(), static_cast<int32_t>(tail.size()));
    valstr->os_val1 = os1;
    valstr->os_val2 = os2;
}

// ---- the text of a filter file ----

// Filter text gathered line by line into a chain of bigvstringl nodes.
// The compiler reads the chain as one stream, so a node holds as many
// whole lines as fit (a longer line runs on into the next node): memory
// follows the text, not the number of its lines.
class FilterText {
  public:
    ~FilterText() { dispose_bigvstringl_list(&head_); }
    FilterText() = default;
    FilterText(const FilterText &) = delete;
    FilterText &operator=(const FilterText &) = delete;

    // Appends a line and its line feed; false when the text would pass
    // kMaxFilterText or no node can be had.
    bool add_line(std::string_view line) {
        size_ += line.size() + 1;
        if (size_ > kMaxFilterText) return false;
        if (tail_ != nullptr && tail_->val.length + static_cast<int32_t>(line.size()) + 1 > BIGVSTRING_CAPACITY &&
            !add_node())
            return false;
        return put(line) && put("\n");
    }
    // Ends the chain with one empty node; false when none can be had.
    bool finish() { return add_node(); }
    const bigvstringl *head() const { return head_; }

  private:
    bool add_node() {
        bigvstringl *n = nullptr;
        new_bigvstringl_cache(&n);
        if (n == nullptr) return false;
        n->link = nullptr;
        n->prev = tail_;
        n->index = nullptr;
        n->val.length = 0;
        n->val.body[0] = '\0';
        if (tail_ == nullptr) head_ = n;
        else tail_->link = n;
        tail_ = n;
        return true;
    }
    bool put(std::string_view t) {
        while (!t.empty()) {
            if ((tail_ == nullptr || tail_->val.length == BIGVSTRING_CAPACITY) && !add_node()) return false;
            bigvstring &v = tail_->val;
            const size_t n = std::min(t.size(), static_cast<size_t>(BIGVSTRING_CAPACITY - v.length));
            std::memcpy(v.body + v.length, t.data(), n);
            v.length += static_cast<int32_t>(n);
            v.body[v.length] = '\0';
            t.remove_prefix(n);
        }
        return true;
    }

    bigvstringl *head_ = nullptr, *tail_ = nullptr;
    size_t size_ = 0;
};

// The name of the file a file context has open at its current depth.
const vstring *current_file(const mm_url_context_type &c) {
    const indirect_file_stack &s = c.un.file_stack;
    return s.index >= 1 && s.index <= INDIRECT_FILE_STACK_DEPTH ? &s.names[s.index - 1] : nullptr;
}

// Reads the open context into text.  1 read; -1 a read failure or a text
// too long.
int32_t read_lines(int32_t uind, FilterText &text, boolean system, int32_t debug) {
    mm_url_context_type &c = mm_url_contexts[uind];
    bigvstring line;
    for (;;) {
        const int32_t r = mmc_read_url(uind, &line);
        if (r <= 0) return r < 0 ? -1 : text.finish() ? 1 : -1;
        if (r == 2) {
            const vstring *name = c.url_type == mm_url_file ? current_file(c) : nullptr;
            if (system && name != nullptr) mm_add_file_member(name, c.errno1);
            continue;
        }
        if (debug > 1) debug_write_line("  Read sieve file line: %.*s\n", line.length, line.body);
        if (!text.add_line({line.body, static_cast<size_t>(line.length)})) return -1;
    }
}

// The compile context of a submission context, made on first use.
mm_eval_context *context_compiler(mm_context *context) {
    if (context->mm_int_eval_context == nullptr)
        context->mm_int_eval_context = mm_init_eval_context(kContextVariables, kContextPolicy, nullptr, context);
    return context->mm_int_eval_context;
}

int32_t parse_flags(int32_t debug) {
    const int32_t level = debug < 0 ? 0 : debug > 7 ? 7 : debug;
    return SY_PARSE_STATEMENTS + (level << SY_PARSE_DEBUG_SHIFT) + (mm_environment.store_sieve ? SY_PARSE_STORE : 0);
}

// ---- the cache ----

int32_t bucket_of(const vstring *name) { return static_cast<int32_t>(sy_hash(name, kCacheHashBits)) - 1; }

bool same_name(const vstring &a, const vstring &b) {
    return a.length == b.length && std::memcmp(a.body, b.body, static_cast<size_t>(a.length < 0 ? 0 : a.length)) == 0;
}

mm_expression *cached(mm_context *context, const vstring *name) {
    for (mm_expression *e = context->mm_last_expression[bucket_of(name)]; e != nullptr; e = e->link)
        if (same_name(e->name, *name)) return e;
    return nullptr;
}

bool fileinto_template(const mm_channel *channel) { return channel != nullptr && channel->fileinto != 0; }

void dispose_expression(mm_expression *e) {
    sy_dispose_expression(&e->exp);
    dispose_vstringl_list(&e->str);
    mm_dispose_eval_results(&e->mm_exp_eval_res);
    std::free(e);
}

void dispose_expression_chain(mm_expression **head) {
    for (mm_expression *e = *head; e != nullptr;) {
        mm_expression *next = e->link;
        dispose_expression(e);
        e = next;
    }
    *head = nullptr;
}

// Reads and compiles the filter of URL name.  1 with *made set; 0 no
// filter; -8 or -9 a failure.
int32_t load(mm_context *context, const vstring *name, int32_t level, const mm_channel *channel,
             const vstring *mailbox, mm_expression **made) {
    const int32_t debug = context->mm_context_debug;
    vstring path;
    if (!file_url_path(text_of(*name), &path)) {
        if (debug > 1) debug_write_line("  Not a valid file URL; filter ignored\n");
        return level == MM_SIEVE_USER ? 0 : -9;
    }
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    rp_bufstruct reply{};
    int32_t r = mm_read_sieve_file(context, &path, &exp, &str, &reply, FALSE, debug - 2);
    if (r == 1) {
        auto *e = static_cast<mm_expression *>(std::calloc(1, sizeof(mm_expression)));
        if (e == nullptr) {
            sy_dispose_expression(&exp);
            dispose_vstringl_list(&str);
            if (debug > 1) debug_write_line("  Internal expression error: out of memory\n");
            return -9;
        }
        if (debug > 1) debug_write_line(" Filter successfully loaded\n");
        copyvstring(&e->name, name);
        e->exp = exp;
        e->str = str;
        e->fileintook = level == MM_SIEVE_USER && fileinto_template(channel) ? TRUE : FALSE;
        if (mailbox != nullptr && mailbox->length > 0) copyvstring(&e->mailbox, mailbox);
        *made = e;
    } else if (r < 0) {
        if (debug > 1) debug_write_line("  %.*s\n", reply.rp_line.length, reply.rp_line.body);
    } else if (debug > 1) {
        debug_write_line("File not found\n");
    }
    return r;
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

int32_t mm_address_to_sieve_file(const struct mm_channel *channel, const vstring *xadr, const vstring *mbox,
                                 vstring *sieve_file) {
    if (xadr == nullptr || sieve_file == nullptr) return -1;
    sieve_file->length = 0;
    sieve_file->body[0] = '\0';
    if (xadr->length == 1 && xadr->body[0] == '@') {
        initstrings(sieve_file, kSystemFilter);
        return 1;
    }
    const int32_t level = xadr->length > 0 && xadr->body[0] == '@' ? MM_SIEVE_CHANNEL : MM_SIEVE_USER;
    vstring box, subaddress, url;
    initstrings(&subaddress, "");
    if (mbox != nullptr) copyvstring(&box, mbox);
    else initstrings(&box, "");
    const int32_t r = mm_determine_url(channel, level, xadr, &box, &subaddress, &url);
    if (r <= 0) return r;
    return file_url_path(text_of(url), sieve_file) ? 1 : -1;
}

int32_t mm_read_sieve_file(struct mm_context *context, const vstring *sieve_filename, sy_expression **sieve_exp,
                           vstringl **sieve_str, rp_bufstruct *valstr, boolean system, int32_t debug) {
    if (sieve_exp == nullptr || sieve_str == nullptr) return -9;
    *sieve_exp = nullptr;
    *sieve_str = nullptr;
    vstring buffer;  // the name, and later the compiler's reason
    if (sieve_filename != nullptr) copyvstring(&buffer, sieve_filename);
    else initstrings(&buffer, "");

    int32_t uind = 0;
    vstring url = buffer;
    const int32_t opened = mmc_open_url(context, &uind, &url, system ? kSystemFlags : kUserFlags);
    if (opened == 0) {
        if (debug > 0) debug_write_line("  Filter file not found.\n");
        return 0;
    }
    const mm_url_context_type *c = uind >= 1 && uind <= MM_URL_CONTEXTS ? &mm_url_contexts[uind] : nullptr;
    if (opened != 1) {
        // Not found is the only open that means "no filter": no free URL
        // context, a locked file or a search failure would otherwise let
        // the mail through unfiltered.
        if (debug > 0) debug_write_line("  Error opening filter file.\n");
        set_reply(valstr, RP_FOPN, "Error opening filter file ", text_of(buffer),
                  system && c != nullptr ? c->errno1 : 0, system && c != nullptr ? c->errno2 : 0);
        return -8;
    }
    if (system) {
        const vstring *name = c->url_type == mm_url_file ? current_file(*c) : nullptr;
        mm_add_file_member(name != nullptr ? name : &buffer, c->errno1);
    }
    FilterText text;
    const int32_t read = read_lines(uind, text, system, debug);
    const int32_t os1 = system ? c->errno1 : 0, os2 = system ? c->errno2 : 0;
    mmc_close_url(uind, mm_url_same);
    if (read < 0) {
        if (debug > 0) debug_write_line("  Error reading filter file.\n");
        set_reply(valstr, RP_FOPN, "Error reading filter file", "", os1, os2);
        return -9;
    }

    mm_eval_context own{};  // the system filter's: no submission context, no language context, no filter
    mm_eval_context *compiler = context != nullptr ? context_compiler(context) : &own;
    if (compiler == nullptr) {
        set_reply(valstr, RP_NO, "Error parsing filter expression: ", "Internal expression error: out of memory", 0,
                  0);
        return -9;
    }
    compiler->required = 0;
    const bigvstringl *first = text.head();
    if (sy_parse_expression(compiler, &first->val, first->link, TRUE, parse_flags(debug), sieve_exp, sieve_str,
                            &buffer, mm_check_function))
        return 1;
    if (buffer.length == 0) return 0;
    if (debug > 0) debug_write_line("  Error parsing filter expression: %.*s\n", buffer.length, buffer.body);
    set_reply(valstr, RP_NO, "Error parsing filter expression: ", text_of(buffer), 0, 0);
    return -9;
}

int32_t mm_process_sieve_file(struct mm_context *context, const vstring *sieve_name, mm_sieve **sieve_next,
                              int32_t channel_level, const struct mm_channel *channel, const vstring *mailbox) {
    if (context == nullptr || sieve_name == nullptr || sieve_next == nullptr || channel_level < MM_SIEVE_USER ||
        channel_level > MM_SIEVE_SOURCE)
        return -9;
    const int32_t debug = context->mm_context_debug;
    mm_expression *e = nullptr;
    int32_t r = 1;
    if (channel_level != MM_SIEVE_SOURCE) {
        if (debug > 1)
            debug_write_line("Checking for filter \"%.*s\" in cache\n", sieve_name->length, sieve_name->body);
        e = cached(context, sieve_name);
        if (e != nullptr) {
            if (debug > 1) debug_write_line("  Found in cache; no need to reread\n");
            if (channel_level != MM_SIEVE_USER || !fileinto_template(channel)) e->fileintook = FALSE;
        } else if (debug > 1) {
            debug_write_line("  Not found in cache\n");
        }
    }
    if (e == nullptr) {
        r = load(context, sieve_name, channel_level, channel, mailbox, &e);
        if (r == 1 && channel_level == MM_SIEVE_SOURCE) {
            e->link = context->mm_source_expression;  // an earlier message's, released with the context
            context->mm_source_expression = e;
        } else if (r == 1) {
            mm_expression **bucket = &context->mm_last_expression[bucket_of(sieve_name)];
            e->link = *bucket;
            *bucket = e;
        }
    }
    if (r == 0) return 1;
    if (r < 0) return r;
    auto *s = static_cast<mm_sieve *>(std::calloc(1, sizeof(mm_sieve)));
    if (s == nullptr) return -9;
    s->exp = e;
    s->link = context->mm_last_sieve;
    s->next = *sieve_next;
    s->system = channel_level != MM_SIEVE_USER ? TRUE : FALSE;
    *sieve_next = s;
    if (channel_level != MM_SIEVE_SOURCE) context->mm_last_sieve = s;
    return 1;
}

void mm_dispose_sieve_state(struct mm_context *context) {
    if (context == nullptr) return;
    for (mm_sieve *s = context->mm_last_sieve; s != nullptr;) {
        mm_sieve *link = s->link;
        if (s->mm_exp_eval_res != nullptr && (s->exp == nullptr || s->mm_exp_eval_res != s->exp->mm_exp_eval_res))
            mm_dispose_eval_results(&s->mm_exp_eval_res);
        std::free(s);
        s = link;
    }
    context->mm_last_sieve = nullptr;
    for (mm_expression *&bucket : context->mm_last_expression) dispose_expression_chain(&bucket);
    dispose_expression_chain(&context->mm_source_expression);
}

}  // extern "C"
