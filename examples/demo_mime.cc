// demo_mime.cc - a real message walked as a tree of MIME parts: each part
// with its depth, its type and, for a leaf, how many lines and bytes of
// text the walk delivers (still in the part's own encoding).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vorl/mime/lookaside.h"
#include "vorl/mime/walk.h"

namespace {

// The message text, delivered one line at a time with its line feed.
struct message_source {
    std::string text;
    size_t pos = 0;
};

rp_replyval read_line(void *context, bigvstring *line, da_flags *flags) {
    auto *m = static_cast<message_source *>(context);
    *flags = 0;
    line->length = 0;
    if (m->pos >= m->text.size()) return 139;
    size_t end = m->text.find('\n', m->pos);
    end = end == std::string::npos ? m->text.size() : end + 1;
    size_t n = std::min<size_t>(end - m->pos, BIGVSTRING_CAPACITY);
    std::memcpy(line->body, m->text.data() + m->pos, n);
    line->length = static_cast<int32_t>(n);
    m->pos = end;
    return 9;
}

std::string lower(const vstring &v) {
    std::string s(v.body, static_cast<size_t>(v.length));
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Prints the part the walk has just entered and, for a container, every
// part inside it; then leaves the part.
void show_part(da_context *walk, message_source *m, int depth, da_part kind) {
    const da_level *level = walk->level_bottom;
    std::string type = lower(level->ctype);
    if (level->csubtype.length > 0) type += "/" + lower(level->csubtype);
    if (type.empty()) type = "text/plain";
    std::printf("  %*s%s", 2 * depth, "", type.c_str());
    if (kind == da_part_monolithic) {
        bigvstring line;
        da_flags flags = 0;
        long lines = 0, bytes = 0;
        while (da_rtxt(walk, &line, &flags, m, read_line) < 128) {
            ++lines;
            bytes += line.length;
        }
        std::printf("  (%ld lines, %ld bytes)\n", lines, bytes);
    } else {
        std::printf("\n");
        da_part inner;
        while (da_down(walk, m, read_line, &inner) == 9) show_part(walk, m, depth + 1, inner);
    }
    da_up(walk, m, read_line);
}

}  // namespace

void demo_mime(const char *message_path) {
    std::ifstream in(message_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::printf("MIME walk: cannot read %s\n\n", message_path);
        return;
    }
    message_source m{text.str()};
    da_init_lookaside_caches();
    da_context *walk = nullptr;
    da_init(&walk, nullptr, FALSE, 0);
    std::printf("MIME walk of %s (%zu bytes):\n", message_path, m.text.size());
    da_part kind;
    if (da_down(walk, &m, read_line, &kind) == 9) show_part(walk, &m, 0, kind);
    da_end(&walk);
    std::printf("\n");
}
