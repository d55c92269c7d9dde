// vacation_history_fuzz.cc - random vacation notice histories, then one
// decision.
//
// Input: the first byte picks the sender (one of four, one in capitals)
// and the period (7 days, 40 days, 0 or -1: always expired); the rest is
// the history's content, in which byte 0x01 stands for the sender's key
// ("[" checksum "] <" sender ">"), 0x02 for the time now, 0x03 for a time
// 40 days ago and 0x04 for a whole line of another sender, so that the
// fuzzer reaches found, expired and invalid entries.  After the decision:
// its result is 0 or 1; a result of 0 leaves a file in the format (every
// line "(" 10 digits ") [" 10 digits "] <" sender ">" LF, times not in the
// future, an Adler-32 checksum, senders in lower case) holding the sender;
// a result of 1 leaves the content as it was.  Anything else aborts.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"

namespace {

const char *const kSenders[] = {"a@x", "Bob@Example.ORG", "c\xe9@x", "(1) [2] <d@x"};
const int32_t kDays[] = {7, 40, 0, -1};

// A private directory, removed (empty) at exit.
char fuzz_dir[] = "/tmp/vorl-vnhf-fuzz-XXXXXX";

std::string directory() {
    static const bool made = [] {
        if (mkdtemp(fuzz_dir) == nullptr) abort();
        atexit([] { rmdir(fuzz_dir); });
        return true;
    }();
    (void)made;
    return fuzz_dir;
}

std::string ten(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%010u", v);
    return b;
}

std::string lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool digits10(const std::string &s, size_t at, uint64_t *v) {
    *v = 0;
    for (size_t i = at; i < at + 10; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        *v = *v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    return true;
}

// The history format, as the file's readers rely on it.
bool in_format(const std::string &s, uint32_t now) {
    size_t a = 0;
    while (a < s.size()) {
        size_t e = s.find('\n', a);
        if (e == std::string::npos) return false;
        std::string l = s.substr(a, e - a);
        uint64_t t = 0, sum = 0;
        if (l.size() < 28 || l[0] != '(' || !digits10(l, 1, &t) || l.compare(11, 3, ") [") != 0 ||
            !digits10(l, 14, &sum) || l.compare(24, 3, "] <") != 0 || l.back() != '>')
            return false;
        if (t > now || (sum & 0xFFFF) >= 65521 || (sum >> 16) >= 65521 || sum > 0xFFFFFFFFu) return false;
        for (size_t i = 27; i + 1 < l.size(); ++i)
            if (l[i] == '\r' || l[i] == '\0' || (l[i] >= 'A' && l[i] <= 'Z')) return false;
        a = e + 1;
    }
    return true;
}

std::string read_all(const std::string &path, bool *present) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    *present = fd >= 0;
    if (fd < 0) return out;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string filter = directory() + "/f";
    const std::string history = filter + "-vnhf";
    const std::string sender = kSenders[data[0] & 3];
    mm_vacation vac{};
    initstrings(&vac.stext, "Away");
    vac.days = kDays[(data[0] >> 2) & 3];
    // The checksum of the subject "Away" and no text, from its definition.
    uint32_t s1 = 1, s2 = 0;
    for (char c : std::string("Away")) {
        s1 = (s1 + static_cast<unsigned char>(c)) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    const uint32_t sum = (s2 << 16) | s1;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const std::string key = "[" + ten(sum) + "] <" + lower(sender) + ">";
    std::string content;
    for (size_t i = 1; i < size; ++i) {
        switch (data[i]) {
        case 1: content += key; break;
        case 2: content += ten(now); break;
        case 3: content += ten(now - 40 * 86400); break;
        case 4: content += "(" + ten(now - 100) + ") [" + ten(sum) + "] <other@x>\n"; break;
        default: content += static_cast<char>(data[i]);
        }
    }
    int fd = open(history.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) abort();
    close(fd);
    const int32_t r = notified_already(sender.data(), static_cast<int32_t>(sender.size()), filter.data(),
                                       static_cast<int32_t>(filter.size()), &vac, 0);
    bool present = false;
    const std::string after = read_all(history, &present);
    const uint32_t later = static_cast<uint32_t>(time(nullptr));
    if (r == 1) {
        if (!present || after != content) abort();
    } else if (r == 0) {
        if (!present || !in_format(after, later) || after.find(key + "\n") == std::string::npos) abort();
    } else {
        abort();
    }
    unlink(history.c_str());
    return 0;
}
