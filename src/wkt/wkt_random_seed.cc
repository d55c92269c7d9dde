// wkt_random_seed.cc - the seed file of the TLS library's random
// generator.
//
// The seed file (logical name "VORL_TABLE:random_seed.dat", the name
// itself when the tailor file does not translate it) is in the TLS
// library's own format; at most 1024 bytes of it are mixed into the
// generator.  When there is no file yet, or it cannot be read, the
// generator gets the bytes of randomseed, drawn from a zeroed buffer and
// the site's randomization command.  Then a fresh seed is written into a
// new file of mode 0600 beside the seed file and renamed over it, so that
// a reader never sees half a file and the next process starts from a new
// seed.
//
// Interface (vorl/wkt_tls.h): TLS_allow_TLS.
// Diagnostics: none; a seed file that cannot be written is left as it was
// (the randomization command reports its own failures).
#include <openssl/err.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vorl/os/tailor.h"
#include "vorl/util/random.h"
#include "vorl/wkt_tls.h"

namespace {

constexpr char seed_file_name[] = "VORL_TABLE:random_seed.dat";
constexpr long seed_file_max = 1024;

std::string seed_file() {
    vstring val;
    if (!os_get_tailors(seed_file_name, &val)) return seed_file_name;
    return std::string(val.body, static_cast<size_t>(val.length));
}

void seed_from_randomseed() {
    vstring buff;
    memset(&buff, 0, sizeof buff);
    randomseed(&buff);
    if (buff.length > 0) RAND_seed(buff.body, buff.length);
    explicit_bzero(&buff, sizeof buff);
}

// Writes a fresh seed under a temporary name beside path and renames it
// over path; the temporary file is removed when anything fails.
void write_seed_file(const std::string &path) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());  // mode 0600
    if (fd < 0) return;
    close(fd);
    if (RAND_write_file(temp.c_str()) <= 0 || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
}

}  // namespace

int32_t TLS_allow_TLS(void) {
    const std::string path = seed_file();
    if (RAND_load_file(path.c_str(), seed_file_max) <= 0) seed_from_randomseed();
    write_seed_file(path);
    ERR_clear_error();  // a missing file is no error to report later
    return 1;
}
