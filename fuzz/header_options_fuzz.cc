// header_options_fuzz.cc - header option files as the reader meets them.
//
// Arbitrary bytes are read as a header option file into a new record, the
// record is written back and the text read again, which must give the same
// settings for every type (as long as the written text fits the header
// reader's line limit); then the input is read once more into the record
// already filled, which makes its displays private and overwrites them.
// Nothing may crash, overrun, leak or loop, and a mismatch aborts.
//
// Includes and tailor references of random names could reach any file on
// the machine, a terminal or a pipe.  So the target works in a scratch
// directory holding two small include files, every '&' of the input
// becomes '+', and an include line that does not name one of those two
// files exactly loses its '<' or '@'.  The string caches are bypassed, so
// that every list node comes from the heap and goes back there.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "vorl/header/options.h"
#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

void write_file(const char *name, const char *text) {
    FILE *f = fopen(name, "w");
    if (f == nullptr) return;
    fputs(text, f);
    fclose(f);
}

bool allowed_include(std::string_view rest) {
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return rest == "inc1" || rest == "inc2";
}

std::string harmless(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        if (c == '&') c = '+';
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if ((text[start] == '<' || text[start] == '@') &&
            !allowed_include(std::string_view(text).substr(start + 1, end - start - 1)))
            text[start] = ' ';
        start = end + 1;
    }
    return text;
}

he_header_options *read_text(const std::string &text, he_header_options *into) {
    FILE *f = text.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) return into;
    he_read_options(f, &into);
    fclose(f);
    return into;
}

std::string written(const he_header_options *o) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    if (f == nullptr) return "";
    he_write_options(f, o);
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

bool same_texts(const vstringl *a, const vstringl *b) {
    for (; a != nullptr && b != nullptr; a = a->link, b = b->link)
        if (std::string_view(a->val.body, a->val.length) != std::string_view(b->val.body, b->val.length))
            return false;
    return a == b;
}

bool same_settings(const he_header_display &a, const he_header_display &b) {
    return a.precedence == b.precedence && a.maximum == b.maximum && a.maxlines == b.maxlines &&
           a.cutlines == b.cutlines && a.maxchars == b.maxchars && a.emphasis == b.emphasis &&
           (a.group != 0) == (b.group != 0) && a.eudora == b.eudora && a.linelength == b.linelength &&
           same_texts(a.fillin, b.fillin) && same_texts(a.addin, b.addin) && same_texts(a.relabel, b.relabel);
}

void check_round_trip(const he_header_options *o) {
    const std::string text = written(o);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines > 1500) return;  // the header reader reads no further
    he_header_options *back = read_text(text, nullptr);
    if (back == nullptr) return;
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        if (!same_settings(o->headers[t], back->headers[t])) __builtin_trap();
    if (o->minprec != back->minprec || o->maxprec != back->maxprec || (o->filladd != 0) != (back->filladd != 0))
        __builtin_trap();
    he_dispose_options(&back);
}

char scratch[] = "/tmp/header_options_fuzz.XXXXXX";

void remove_scratch() {
    unlink("inc1");
    unlink("inc2");
    if (chdir("/") == 0) rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) abort();
    atexit(remove_scratch);
    write_file("inc1", "Subject: MAXIMUM=1, NAME=v\n<inc2\n");
    write_file("inc2", " ,FILL=\"x\"\nDEFAULTS: MAXLINES=3\n");
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text = harmless(data, size);
    he_header_options *o = read_text(text, nullptr);
    if (o == nullptr) return 0;
    vstring name, value;
    initstrings(&name, "NAME");
    option *head = o->headers[he_subject].options;
    get_option_string(&head, &name, &value);
    check_round_trip(o);
    o = read_text(text, o);
    he_dispose_options(&o);
    return 0;
}
