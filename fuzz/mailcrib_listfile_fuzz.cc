// mailcrib_listfile_fuzz.cc - list-file lines into the store's directory
// scan.
//
// Input: the first byte's bit 0 picks descend (1 the whole tree below
// each directory, 0 one level); the rest is the list file, written as it
// stands.  The scan runs in a scratch tree (the process's working
// directory: tree/d1/f1, tree/d1/s/f2, tree/d2/f3, the empty tree/e) until
// it ends or has delivered 256 paths.  Properties:
//   - every call gives 0 with a NUL-ended path of at most 251 characters,
//     or 38, and 38 again for ever after;
//   - the directories read from the list by an independent reading of its
//     lines (cut at 252 characters, empty lines and lines opening with a
//     line feed or carriage return skipped, trailing line feeds and
//     carriage returns removed, the text up to a NUL) are walked in order:
//     each path lies below one of them, never below an earlier one than
//     the path before it;
//   - when every directory listed is one of the scratch tree's (or a
//     missing one), the paths are exactly those of the tree's own listing
//     of each directory in turn.
// Anything else aborts.
#include <stdint.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_pieces.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"

namespace fs = std::filesystem;

namespace {

using vorl::fuzz::check;

constexpr size_t kMostPaths = 256;

const std::string &dir() {
    static const std::string d = [] {
        const std::string s = vorl::fuzz::scratch_dir("mailcrib_listfile_fuzz");
        for (const char *sub : {"tree/d1/s", "tree/d2", "tree/e"}) fs::create_directories(s + sub);
        for (const char *f : {"tree/d1/f1", "tree/d1/s/f2", "tree/d2/f3"})
            if (!vorl::fuzz::put_file(s + f, f)) abort();
        if (chdir((s + "tree").c_str()) != 0) abort();
        return s;
    }();
    return d;
}

// The scratch tree's own listing of a directory: one level, or the
// non-directories below it, in directory order, depth first.
std::vector<std::string> listing(const std::string &name, bool descend) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!descend) {
        for (fs::directory_iterator it(name, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
        return out;
    }
    for (fs::recursive_directory_iterator it(name, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(it->path());
    return out;
}

const std::map<std::string, std::vector<std::string>> &known(bool descend) {
    static const auto make = [](bool d) {
        std::map<std::string, std::vector<std::string>> m;
        for (const char *name : {"d1", "d2", "e", "d1/s", "missing"}) m[name] = listing(name, d);
        return m;
    };
    static const auto flat = make(false), deep = make(true);
    return descend ? deep : flat;
}

// The directories of the list, read independently of the scan.
std::vector<std::string> listed(std::string_view text) {
    std::vector<std::string> dirs;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        line = line.substr(0, VSTRING_CAPACITY);
        if (line.empty() || line[0] == '\n' || line[0] == '\r') continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        dirs.emplace_back(line.substr(0, line.find('\0')));
    }
    return dirs;
}

// Whether path lies below directory d as the walk names it (one trailing
// "/" of d dropped, unless d is "/").
bool below(const std::string &path, std::string d) {
    if (d.empty()) return false;
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.back() != '/') d += '/';
    return path.compare(0, d.size(), d) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &scratch = dir();
    if (size == 0) return 0;
    const bool descend = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string list = scratch + "list";
    if (!vorl::fuzz::put_file(list, text)) abort();

    MAILCRIB_file_scan_context ctx;
    MAILCRIB_file_scan_init(&ctx, list.data(), static_cast<int32_t>(list.size()), nullptr, 0, descend ? 1 : 0);
    std::vector<std::string> got;
    vstring path;
    int32_t status;
    while (got.size() < kMostPaths && (status = MAILCRIB_file_scan(&ctx, &path)) == MAILCRIB_OK) {
        check(path.length >= 0 && path.length <= VSTRING_CAPACITY - 1);
        check(path.body[path.length] == '\0');
        got.emplace_back(path.body, static_cast<size_t>(path.length));
    }
    const bool finished = got.size() < kMostPaths;
    if (finished) {
        check(status == MAILCRIB_ERR_EOF);
        check(MAILCRIB_file_scan(&ctx, &path) == MAILCRIB_ERR_EOF);
    }
    MAILCRIB_file_scan_end(&ctx);
    check(ctx.list_file == nullptr && ctx.fl_ctx == nullptr);

    const std::vector<std::string> dirs = listed(text);
    size_t at = 0;
    for (const std::string &p : got) {
        while (at < dirs.size() && !below(p, dirs[at])) ++at;
        check(at < dirs.size());
    }
    if (!finished) return 0;
    const auto &tree = known(descend);
    std::vector<std::string> expected;
    for (const std::string &d : dirs) {
        auto it = tree.find(d);
        if (it == tree.end()) return 0;
        expected.insert(expected.end(), it->second.begin(), it->second.end());
    }
    check(got == expected);
    return 0;
}
