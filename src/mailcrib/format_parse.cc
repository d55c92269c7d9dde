// format_parse.cc - the template parser of format files.
//
// Text is copied; "%" and a keyword (letters, digits, "_" and "!", at most
// 40) becomes a keyword element, the longest prefix of the token that the
// sorted keyword table knows; a conversion text may follow in braces on
// the same chunk of input.  A backslash makes the next character literal.
// The parser runs over chunks handed out by a reader (one file line, or
// pieces of a memory text); its state carries from one chunk to the next.
//
// First/last blocks: the conversion text of a first/last keyword is parsed
// again as a template and spliced in, each element carrying the block's
// condition.
//
// Interface (vorl/mailcrib/format.h): format_read_mem, format_dispose,
// format_dispose_internal; format_parse_internal and format_expand_blocks
// (mailcrib/format_internal.h).  Diagnostics: none.
#include <cstdlib>
#include <cstring>

#include "mailcrib/format_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/mailcrib/mailcrib.h"

using vorl::mailcrib::HeldMutex;

namespace {

constexpr int32_t kGrowStep = 132;

MAILCRIB_format_element *new_element() {
    auto *e = static_cast<MAILCRIB_format_element *>(calloc(1, sizeof(MAILCRIB_format_element)));
    if (e != nullptr) e->ref_count = 1;
    return e;
}

void free_element(MAILCRIB_format_element *e) {
    free(e->buffer);
    if (e->free_format) free(const_cast<char *>(e->format));
    free(e);
}

void free_list(MAILCRIB_format_element *e) {
    while (e != nullptr) {
        MAILCRIB_format_element *next = e->next;
        free_element(e);
        e = next;
    }
}

bool is_keyword_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '!';
}

class Parser {
  public:
    Parser(const table_entry *table, int32_t table_size) : table_(table), table_size_(table_size) {}
    ~Parser() { free_list(head_); }

    bool start() { return open_element(); }
    bool chunk(const char *text);
    bool finish();
    MAILCRIB_format_element *release() {
        MAILCRIB_format_element *h = head_;
        head_ = nullptr;
        return h;
    }

  private:
    enum State { kText, kEscape, kKeyword };

    bool open_element() {
        MAILCRIB_format_element *e = new_element();
        if (e == nullptr) return false;
        e->prev = cur_;
        if (cur_ != nullptr) cur_->next = e;
        else head_ = e;
        cur_ = e;
        return true;
    }
    bool append(const char *s, size_t n);
    bool append_char(char c) { return append(&c, 1); }
    bool line_end();
    bool text_char(char c);
    const table_entry *find_word(int32_t *length) const;
    bool end_keyword(const char *rest, size_t *consumed, bool has_byte);
    bool set_braced(const char *open, size_t len);

    const table_entry *table_;
    int32_t table_size_;
    MAILCRIB_format_element *head_ = nullptr, *cur_ = nullptr;
    State state_ = kText;
    char token_[MAILCRIB_FORMAT_KEYWORD_MAX];
    int32_t toklen_ = 0;
};

bool Parser::append(const char *s, size_t n) {
    if (n == 0) return true;
    const auto need = static_cast<int32_t>(cur_->buflen + n + 1);
    if (need > cur_->maxbuflen) {
        int32_t cap = cur_->maxbuflen;
        while (cap < need) cap += kGrowStep;
        char *b = static_cast<char *>(realloc(cur_->buffer, static_cast<size_t>(cap)));
        if (b == nullptr) return false;
        cur_->buffer = b;
        cur_->maxbuflen = cap;
    }
    memcpy(cur_->buffer + cur_->buflen, s, n);
    cur_->buflen += static_cast<int32_t>(n);
    cur_->buffer[cur_->buflen] = '\0';
    return true;
}

// A line feed.  An empty element after another gives that one the line
// end, so a keyword written just before a line feed ends the line (and an
// empty line after a line end adds nothing).
bool Parser::line_end() {
    if (cur_->elem_type == 0 && cur_->buflen == 0 && cur_->prev != nullptr) {
        cur_->prev->eol = 1;
        return true;
    }
    cur_->eol = 1;
    return open_element();
}

bool Parser::text_char(char c) {
    if (c == '\\') {
        state_ = kEscape;
        return true;
    }
    if (c == '%') {
        toklen_ = 0;
        state_ = kKeyword;
        return true;
    }
    if (c == '\n') return line_end();
    return append_char(c);
}

const table_entry *Parser::find_word(int32_t *length) const {
    for (int32_t len = toklen_; len >= 1; --len) {
        int32_t lo = 0, hi = table_size_ - 1;
        while (lo <= hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            const table_entry &t = table_[mid];
            int c;
            if (t.length == 0) c = 1;  // the end entry sorts last
            else {
                const int32_t n = t.length < len ? t.length : len;
                c = memcmp(t.name, token_, static_cast<size_t>(n));
                if (c == 0) c = (t.length > len) - (t.length < len);
            }
            if (c == 0) {
                *length = len;
                return &t;
            }
            if (c < 0) lo = mid + 1;
            else hi = mid - 1;
        }
    }
    return nullptr;
}

// The position of the first unescaped "}" after open[0] == '{' within len
// bytes, or 0 when there is none.
size_t find_close(const char *open, size_t len) {
    size_t close = 1;
    while (close < len && open[close] != '}') close += open[close] == '\\' ? 2 : 1;
    return close < len ? close : 0;
}

// The conversion text between open[0] and open[close], backslashes
// removed.
bool Parser::set_braced(const char *open, size_t close) {
    char *f = static_cast<char *>(malloc(close));
    if (f == nullptr) return false;
    size_t n = 0;
    for (size_t i = 1; i < close; ++i) {
        if (open[i] == '\\') ++i;
        f[n++] = open[i];
    }
    f[n] = '\0';
    cur_->format = f;
    cur_->free_format = 1;
    return true;
}

// The byte rest[0] (when has_byte) ended the keyword; *consumed gets the
// bytes of rest used beyond the first when braces were taken.
bool Parser::end_keyword(const char *rest, size_t *consumed, bool has_byte) {
    state_ = kText;
    *consumed = 0;
    const char b = has_byte ? rest[0] : '\0';
    int32_t len = 0;
    const table_entry *t = toklen_ > 0 ? find_word(&len) : nullptr;
    if (t == nullptr) {
        if (!append_char('%') || !append(token_, static_cast<size_t>(toklen_))) return false;
        if (!has_byte) return true;
        return b == '\n' ? line_end() : append_char(b);
    }
    if (cur_->elem_type != 0 || cur_->buflen > 0) {
        if (!open_element()) return false;
    }
    cur_->elem_type = t->elem_type;
    cur_->ptr_index = t->ptr_index;
    cur_->offset = t->offset;
    cur_->format = t->format;
    cur_->scale = t->scale;
    bool braced = false;
    if (b == '{') {
        const size_t close = find_close(rest, strlen(rest));
        if (close != 0) {
            if (!set_braced(rest, close)) return false;
            braced = true;
            *consumed = close;
        }
    } else if (b == '\n') {
        cur_->eol = 1;
    }
    if (!open_element()) return false;
    if (!append(token_ + len, static_cast<size_t>(toklen_ - len))) return false;
    if (has_byte && !braced && b != '\n') return append_char(b);
    return true;
}

bool Parser::chunk(const char *text) {
    const size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        switch (state_) {
        case kEscape:
            state_ = kText;
            if (!append_char(c)) return false;
            break;
        case kText:
            if (!text_char(c)) return false;
            break;
        case kKeyword:
            if (is_keyword_char(static_cast<unsigned char>(c))) {
                if (toklen_ < MAILCRIB_FORMAT_KEYWORD_MAX) {
                    token_[toklen_++] = c;
                    break;
                }
                state_ = kText;
                if (!append_char('%') || !append(token_, static_cast<size_t>(toklen_)) || !append_char(c))
                    return false;
                break;
            }
            size_t used = 0;
            if (!end_keyword(text + i, &used, true)) return false;
            i += used;
            break;
        }
    }
    return true;
}

bool Parser::finish() {
    size_t used = 0;
    if (state_ == kKeyword && !end_keyword("", &used, false)) return false;
    state_ = kText;
    if (cur_ != nullptr && cur_->elem_type == 0 && cur_->buflen == 0 && !cur_->eol) {
        MAILCRIB_format_element *last = cur_;
        cur_ = last->prev;
        if (cur_ != nullptr) cur_->next = nullptr;
        else head_ = nullptr;
        free_element(last);
    }
    return true;
}

struct MemReader {
    const char *text;
    int32_t len, pos;
    bool newline_sent;
};

int read_mem_proc(void *ctx, char *buffer, int32_t size) {
    auto *r = static_cast<MemReader *>(ctx);
    if (r->pos < r->len) {
        int32_t n = r->len - r->pos;
        if (n > size - 1) n = size - 1;
        memcpy(buffer, r->text + r->pos, static_cast<size_t>(n));
        buffer[n] = '\0';
        r->pos += n;
        return 1;
    }
    if (r->newline_sent) return 0;
    r->newline_sent = true;
    buffer[0] = '\n';
    buffer[1] = '\0';
    return 1;
}

bool is_block(const MAILCRIB_format_element *e) {
    return e->elem_type == MAILCRIB_FORMAT_KIND_FIRST || e->elem_type == MAILCRIB_FORMAT_KIND_LAST;
}

int32_t block_condition(const MAILCRIB_format_element *e) {
    if (e->elem_type == MAILCRIB_FORMAT_KIND_FIRST)
        return e->ptr_index != 0 ? MAILCRIB_FORMAT_FIRST : MAILCRIB_FORMAT_NOT_FIRST;
    return e->ptr_index != 0 ? MAILCRIB_FORMAT_LAST : MAILCRIB_FORMAT_NOT_LAST;
}

}  // namespace

int32_t format_parse_internal(MAILCRIB_format_element **e_root, format_reader_fn reader, void *reader_ctx,
                              const table_entry *table, int32_t table_size) {
    *e_root = nullptr;
    Parser p(table, table_size);
    if (!p.start()) return MAILCRIB_ERR_NOMEMORY;
    char buffer[MAILCRIB_FORMAT_CHUNK];
    while (reader(reader_ctx, buffer, MAILCRIB_FORMAT_CHUNK) != 0) {
        buffer[MAILCRIB_FORMAT_CHUNK - 1] = '\0';
        if (!p.chunk(buffer)) return MAILCRIB_ERR_NOMEMORY;
    }
    if (!p.finish()) return MAILCRIB_ERR_NOMEMORY;
    *e_root = p.release();
    return MAILCRIB_OK;
}

int32_t format_read_mem(MAILCRIB_format_element **e_root, const char *line, int32_t len, const table_entry *table,
                        int32_t table_size) {
    if (e_root == nullptr || line == nullptr) return MAILCRIB_ERR_BADARG;
    MemReader r{line, len < 0 ? 0 : len, 0, false};
    return format_parse_internal(e_root, read_mem_proc, &r, table, table_size);
}

int32_t format_expand_blocks(MAILCRIB_format_element **e_root, const table_entry *table, int32_t table_size) {
    MAILCRIB_format_element *e = *e_root;
    while (e != nullptr) {
        MAILCRIB_format_element *next = e->next;
        e->special = MAILCRIB_FORMAT_ALWAYS;
        if (!is_block(e) || e->format == nullptr) {
            e = next;
            continue;
        }
        MAILCRIB_format_element *block = nullptr;
        const int32_t status = format_read_mem(&block, e->format, static_cast<int32_t>(strlen(e->format)), table,
                                               table_size);
        if (status != MAILCRIB_OK || block == nullptr) {
            e = next;
            continue;
        }
        const int32_t cond = block_condition(e);
        MAILCRIB_format_element *tail = block;
        for (MAILCRIB_format_element *b = block; b != nullptr; b = b->next) {
            b->special = cond;
            tail = b;
        }
        block->prev = e->prev;
        tail->next = next;
        if (e->prev != nullptr) e->prev->next = block;
        else {
            block->ref_count = e->ref_count;
            *e_root = block;
        }
        if (next != nullptr) next->prev = tail;
        free_element(e);
        e = next;
    }
    return MAILCRIB_OK;
}

int32_t format_dispose_internal(MAILCRIB_format_element *e, boolean lock) {
    if (e == nullptr) return MAILCRIB_OK;
    while (e->prev != nullptr) e = e->prev;
    bool last;
    if (lock) {
        HeldMutex hold(&mailcrib_format_mutex);
        last = e->ref_count-- == 1;
    } else {
        last = e->ref_count-- == 1;
    }
    if (last) free_list(e);
    return MAILCRIB_OK;
}

int32_t format_dispose(MAILCRIB_format_element *e) { return format_dispose_internal(e, 1); }
