// config_tree_fuzz.cc - the line reader of configuration text over a small
// file tree laid out from arbitrary bytes: include lines, tailor
// references, comments, trimming and the nesting limit.
//
// Byte 0 sets the reading (bit 0 the long width, 1 report, 2 report_names,
// 3-4 trim, 5 the top file handed over as an open stream, 6 errno places
// left null); byte 1 the flags (low three bits) and maxind (the next three:
// 0 to 7); byte 2 the comment characters ('!', '#', ';', '%' by its low
// bits).  The rest is split at its NUL bytes into up to four files f1 to
// f4 of a scratch directory; f5 never exists.  An include line names one
// of these five, as "<f2" or "@f5", and may be made by a tailor reference:
// the tailor file of the scratch directory defines INC as an include of
// f2, AT as one of f3 with "@", DATA as a line that looks like an include
// but holds an address, CMT as a comment, SEMI as a ";;" line, LONG as 250
// characters, NAME as the path of f4 and REL as the bare name f4.  f1 is
// read with includes until its end or the first failure.
//
// Every answer (result, line and depth) is that of a model of the reader
// that walks the texts written; every line handed out obeys the reading's
// settings (trimmed, no comment, no include line, within the width); the
// depth stays in its range; announcements and failures come only when
// asked for; after close_file_stack no file of the tree is open, except a
// stream handed over, which stays open for its owner.  An include loop
// (a file that includes itself) ends at the nesting limit: with report,
// with -1 and the name of the file that holds the include line.
//
// Include names and references of random text could reach any file on the
// machine, a terminal or a pipe.  So an include line that does not name one
// of the five files loses its mark, and a line whose references would make
// any other include line (foreseen by the model of fuzz_tailor_refs.h)
// loses its references ('&' becomes '+').  The tail of a physical line cut
// at the width never counts as a line, but its first character loses an
// include mark all the same.  The nesting limit bounds the depth of
// includes, not their number: a file that includes itself n times is read
// n^4 times.  So an input keeps at most four include lines.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "fuzz_tailor_refs.h"
#include "os/fixed_paths.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;

std::string dir;  // the scratch directory, with its slash

constexpr size_t kMostIncludes = 4;
constexpr int kMostReads = 20000;

// The descriptors of the process open on files of the tree (the fuzzer
// itself opens and keeps others, such as the pipes of its symbolizer).
int tree_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    char target[4096];
    for (const dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target);
        if (len > 0 && std::string_view(target, static_cast<size_t>(len)).substr(0, dir.size() - 1) ==
                           std::string_view(dir).substr(0, dir.size() - 1))
            ++n;
    }
    closedir(d);
    return n;
}

bool tailor_value(const std::string &name, std::string *value) {
    vstring n, v;
    initstring(&n, name.data(), static_cast<int32_t>(name.size()));
    const bool found = os_get_tailor(&n, &v) != FALSE;
    if (found) value->assign(v.body, static_cast<size_t>(v.length));
    return found;
}

// The scratch file an include name stands for, or empty.
std::string tree_file(std::string_view name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) name.remove_suffix(1);
    if (name.size() == 2 && name[0] == 'f' && name[1] >= '1' && name[1] <= '5') return dir + std::string(name);
    return {};
}

// Whether a line as the reader would see it (after one CR and the
// references) is an include line, and of which name.
bool include_line(const std::string &line, std::string *name) {
    if (line.size() < 2 || (line[0] != '<' && line[0] != '@')) return false;
    if (line.find('@', 1) != std::string::npos) return false;
    *name = line.substr(1);
    return true;
}

class Sanitizer {
public:
    // Makes one physical line harmless.
    std::string line(std::string text) {
        for (size_t width : {size_t(251), size_t(8191)})
            for (size_t at = width; at < text.size(); at += width)
                if (text[at] == '<' || text[at] == '@') text[at] = ' ';
        if (text.find('&') != std::string::npos) {
            if (references_harmless(text)) return text;
            for (char &c : text)
                if (c == '&') c = '+';
        }
        map_include_mark(text);
        return text;
    }

private:
    // A raw include line names a tree file or loses its mark; one that holds
    // an '@' early enough to be data in both widths stays.
    void map_include_mark(std::string &text) {
        if (text.size() < 2 || (text[0] != '<' && text[0] != '@')) return;
        const size_t at_sign = text.find('@', 1);
        const std::string path = tree_file(std::string_view(text).substr(1));
        if (!path.empty() && includes_ < kMostIncludes) {
            text = text[0] + path;
            ++includes_;
        } else if (at_sign == std::string::npos || at_sign >= 251) {
            text[0] = ' ';
        }
    }

    // True when the references of every piece the reader may see make no
    // include line outside the tree (and no more than the input may keep).
    bool references_harmless(const std::string &text) {
        bool includes = false;
        for (size_t width : {size_t(251), size_t(8191)}) {
            std::string piece = text.substr(0, width);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            const std::string seen = vorl::fuzz::expand_tailor_refs(piece, width + 1, tailor_value);
            std::string name;
            if (!include_line(seen, &name)) continue;
            bool inside = false;
            for (char k = '1'; k <= '5'; ++k) {
                const std::string path = dir + "f" + k;
                if (name.compare(0, path.size(), path) == 0 &&
                    name.find_first_not_of(" \t", path.size()) == std::string::npos)
                    inside = true;
            }
            if (!inside) return false;
            includes = true;
        }
        if (!includes) return true;
        if (includes_ >= kMostIncludes) return false;
        ++includes_;
        return true;
    }

    size_t includes_ = 0;
};

std::string harmless(std::string_view file, Sanitizer &s) {
    std::string out;
    for (size_t start = 0; start <= file.size();) {
        size_t end = file.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = file.size();
        out += s.line(std::string(file.substr(start, end - start)));
        if (!last) out += '\n';
        start = end + 1;
    }
    return out;
}

charset comment_set(uint8_t bits) {
    charset set{8, {}};
    const char chars[] = {'!', '#', ';', '%'};
    for (int i = 0; i < 4; ++i)
        if (bits & (1 << i)) set.bits[static_cast<unsigned char>(chars[i]) >> 5] |= 1u << (chars[i] & 31);
    return set;
}

// The reader as the rules describe it, over the texts written: the
// answers it must give, one read at a time.
class ModelReader {
public:
    ModelReader(const std::string *files, const indirect_file_stack &fs, const charset &comments, size_t width)
        : files_(files), fs_(fs), comments_(comments), width_(width) {
        stack_.push_back({split_lines(files_[0]), 0, "f1"});
    }

    struct Answer {
        int32_t result;
        std::string line;
        int32_t index;
    };

    Answer read() {
        const int32_t limit = std::min<int32_t>(fs_.maxind, 5);
        for (;;) {
            Level &level = stack_.back();
            if (level.next == level.lines.size()) {
                if (stack_.size() == 1) return {0, {}, 1};
                stack_.pop_back();
                continue;
            }
            std::string line = level.lines[level.next++];
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line = vorl::fuzz::expand_tailor_refs(line, width_ + 1, tailor_value);
            if (fs_.trim & FILE_STACK_TRIM_TRAILING)
                while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            const size_t n = line.size();
            const auto first = n > 0 ? static_cast<unsigned char>(line[0]) : 0;
            if (n == 0) {
                if (fs_.trim & FILE_STACK_TRIM_EMPTY) continue;
                return data(line);
            }
            if ((first >> 5) < comments_.count && ((comments_.bits[first >> 5] >> (first & 31)) & 1u)) continue;
            if ((fs_.flags & FILE_STACK_SEMICOLONS) && n >= 2 && n <= 252 && line[0] == ';' && line[1] == ';')
                continue;
            if ((fs_.flags & FILE_STACK_NO_INCLUDES) || n < 2 || n > 252 || (first != '<' && first != '@') ||
                line.find('@', 1) != std::string::npos)
                return data(line);
            const int32_t index = static_cast<int32_t>(stack_.size());
            if (index >= limit) {
                if (fs_.report) return {-1, stack_.back().name, index};
                continue;
            }
            const std::string name = line.substr(1);
            const int file = tree_index(name);
            if (file < 0) {
                if (fs_.report) return {-1, name, index};
                continue;
            }
            stack_.push_back({split_lines(files_[file]), 0, name});
            if (fs_.report_names) return {2, {}, index + 1};
        }
    }

private:
    struct Level {
        std::vector<std::string> lines;
        size_t next;
        std::string name;
    };

    Answer data(const std::string &line) const { return {1, line, static_cast<int32_t>(stack_.size())}; }

    // The physical lines of a text, each cut at the width.
    std::vector<std::string> split_lines(const std::string &text) const {
        std::vector<std::string> lines;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, std::min(end - start, width_)));
            start = end + 1;
        }
        return lines;
    }

    // Which of the texts an include name opens (f1 to f4 when written), or -1.
    int tree_index(const std::string &name) const {
        for (int k = 1; k <= 4; ++k)
            if (name == dir + "f" + std::to_string(k) && exists_[k - 1]) return k - 1;
        return -1;
    }

public:
    bool exists_[4] = {true, false, false, false};

private:
    const std::string *files_;
    const indirect_file_stack &fs_;
    const charset &comments_;
    size_t width_;
    std::vector<Level> stack_;
};

template <class S>
void check_line(const S &line, const indirect_file_stack &fs, const charset &comments, int capacity) {
    const int32_t n = line.length;
    check(n >= 0 && n <= capacity);
    if (fs.trim & FILE_STACK_TRIM_TRAILING) check(n == 0 || (line.body[n - 1] != ' ' && line.body[n - 1] != '\t'));
    if (fs.trim & FILE_STACK_TRIM_EMPTY) check(n > 0);
    if (n == 0) return;
    const auto first = static_cast<unsigned char>(line.body[0]);
    check(!((first >> 5) < comments.count && ((comments.bits[first >> 5] >> (first & 31)) & 1u)));
    if (n > VSTRING_CAPACITY) return;
    if (fs.flags & FILE_STACK_SEMICOLONS) check(!(n >= 2 && line.body[0] == ';' && line.body[1] == ';'));
    if (!(fs.flags & FILE_STACK_NO_INCLUDES) && n >= 2 && (first == '<' || first == '@'))
        check(std::string_view(line.body + 1, static_cast<size_t>(n - 1)).find('@') != std::string_view::npos);
}

template <class S>
int read_tree(indirect_file_stack *fs, const charset &comments, bool no_errno, int capacity, ModelReader &model,
              int32_t (*read)(indirect_file_stack *, const charset *, S *, int32_t *, int32_t *)) {
    static S line;
    const int32_t limit = fs->maxind < 1 ? 1 : fs->maxind > 5 ? 5 : fs->maxind;
    for (int reads = 0; reads < kMostReads; ++reads) {
        int32_t e1 = -7, e2 = -7;
        const int32_t r = read(fs, &comments, &line, no_errno ? nullptr : &e1, no_errno ? nullptr : &e2);
        check(fs->index >= 1 && fs->index <= limit);
        const ModelReader::Answer want = model.read();
        check(r == want.result && fs->index == want.index);
        if (r == 1 || r == -1)
            check(std::string_view(line.body, static_cast<size_t>(line.length)) == want.line);
        switch (r) {
        case 1:
            check_line(line, *fs, comments, capacity);
            break;
        case 2: {
            check(fs->report_names && line.length == 0 && fs->index >= 2);
            const vstring &name = fs->names[fs->index - 1];
            check(!tree_file(std::string_view(name.body, static_cast<size_t>(name.length)).substr(dir.size())).empty());
            break;
        }
        case 0:
            check(fs->index == 1);
            return r;
        case -1:
            check(fs->report);
            return r;
        default:
            check(false);
        }
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = vorl::fuzz::scratch_dir("config_tree_fuzz");
    const std::string tailor = "INC=<" + dir + "f2\nAT=@" + dir + "f3\nDATA=<a@b\nCMT=!dropped\nSEMI=;;x\nLONG=" +
                               std::string(250, 'x') + "\nNAME=" + dir + "f4\nREL=f4\n";
    vorl::fuzz::write_file(dir + "tailor", tailor.data(), tailor.size());
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (dir + "tailor").c_str());
    os_init_startup();
    std::string value;
    if (!tailor_value("INC", &value)) {
        fprintf(stderr, "config_tree_fuzz: the tailor file of %s was not read\n", dir.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t how = data[0], flags = data[1], comment_bits = data[2];
    const uint8_t *at = data + 3, *end = data + size;

    Sanitizer sanitizer;
    std::string texts[4];
    bool written[4] = {false, false, false, false};
    for (int k = 1; k <= 4; ++k) {
        const std::string path = dir + "f" + std::to_string(k);
        if (at > end || (at == end && k > 1)) {
            unlink(path.c_str());
            continue;
        }
        size_t n;
        const uint8_t *p = k < 4 ? vorl::fuzz::piece(at, end, &n) : at;
        if (k == 4) n = static_cast<size_t>(end - at), at = end + 1;
        texts[k - 1] = harmless(std::string_view(reinterpret_cast<const char *>(p), n), sanitizer);
        vorl::fuzz::write_file(path, texts[k - 1].data(), texts[k - 1].size());
        written[k - 1] = true;
    }

    const std::string top = dir + "f1";
    FILE *handed = fopen(top.c_str(), "r");
    if (handed == nullptr) return 0;
    indirect_file_stack fs{};
    fs.index = 1;
    if (how & 32) fs.first_ptr = &handed;
    else fs.files[0] = handed;
    initstrings(&fs.names[0], "f1");
    fs.report = (how & 2) ? TRUE : FALSE;
    fs.report_names = (how & 4) ? TRUE : FALSE;
    fs.trim = (how >> 3) & 3;
    fs.flags = flags & 7;
    fs.maxind = (flags >> 3) & 7;
    const charset comments = comment_set(comment_bits);
    const bool no_errno = how & 64;
    ModelReader model(texts, fs, comments, (how & 1) ? BIGVSTRING_CAPACITY - 1 : VSTRING_CAPACITY - 1);
    std::copy(written, written + 4, model.exists_);
    if (how & 1)
        read_tree<bigvstring>(&fs, comments, no_errno, BIGVSTRING_CAPACITY, model, bigread_file_stack);
    else
        read_tree<vstring>(&fs, comments, no_errno, VSTRING_CAPACITY, model, read_file_stack);
    close_file_stack(&fs);
    check(fs.index == 0);
    if (how & 32) {
        check(fcntl(fileno(handed), F_GETFD) != -1);  // still open for its owner
        fclose(handed);
    }
    check(tree_descriptors() == 0);
    for (int k = 1; k <= 4; ++k) unlink((dir + "f" + std::to_string(k)).c_str());
    return 0;
}
