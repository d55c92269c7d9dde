// pbl_errors.cc - the error convention of the key-file library.
//
// pbl_errno holds the code of the last failed call into the key-file
// library, its ISAM layer and its hash tables; allocation failures also
// leave a text in pbl_errbuf, reached through pbl_errstr.  pbl_strerror
// gives the text of a code, the empty text for an unknown one.
//
// Interface: pbl_errno, pbl_errbuf, pbl_errstr, pbl_strerror (exported).

#include "vorl/pbl.h"

int pbl_errno = 0;
char pbl_errbuf[2049];
char *pbl_errstr = pbl_errbuf;

namespace {

struct ErrorText {
    int code;
    const char *text;
};

constexpr ErrorText kErrorTexts[] = {
    {1001, "Out of memory."},
    {1002, "The record already exists."},
    {1003, "Record not found."},
    {1004, "File structure damaged."},
    {1005, "Parameter mode is not valid."},
    {1006, "Parameter key is not valid."},
    {1007, "Parameter keylen is not valid."},
    {1008, "Parameter data is not valid."},
    {1009, "Parameter datalen is not valid."},
    {1010, "Parameter index is not valid."},
    {1011, "Parameter list is not valid."},
    {1012, "Parameter collection is not valid."},
    {1013, "Parameter element is not valid."},
    {1014, "Parameter set is not valid."},
    {1020, "File system create error, see errno."},
    {1021, "File system open error, see errno."},
    {1022, "File system seek error, see errno."},
    {1023, "File system read error, see errno."},
    {1024, "File system write error, see errno."},
    {1030, "An internal error in the code."},
    {1031, "An internal condition forcing a block split."},
    {1040, "File not open for update, operation not allowed."},
    {1041, "The current record is not positioned."},
    {1042, "Index out of range (index < 0 || index >= size())."},
    {1043, "A collection was modified concurrently to an iterator."},
};

}  // namespace

const char *pbl_strerror(int code) {
    for (const auto &e : kErrorTexts)
        if (e.code == code) return e.text;
    return "";
}
