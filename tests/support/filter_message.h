// filter_message.h - a submission context holding one message the way the
// filter tests read it, built from the message's raw bytes.
//
// The header (everything before the first empty line, or the whole text
// when there is none) goes through the library's byte-run header reader
// into header store 0; every body line, its line end (LF or CR LF)
// removed, goes into a chunk list as one record (longer than 8192 bytes as
// several, as the chunk store writes them); mm_readwhich is 0.  The header
// size is the bytes up to and including the empty line, the body size the
// rest, so the two add up to the message's size; blocks are counted in
// the configuration's block size (1024 before one is loaded), and lines.  The return address and debug level are the caller's.
// Everything the context holds (headers, chunks, a translation map, a
// quick evaluation context made for it) goes with the object.
#ifndef VORL_TESTS_SUPPORT_FILTER_MESSAGE_H
#define VORL_TESTS_SUPPORT_FILTER_MESSAGE_H

#include <memory>
#include <string>

#include "vorl/enqueue/context.h"

namespace vorl::test {

class FilterMessage {
  public:
    explicit FilterMessage(const std::string &raw, const std::string &return_address = "", int32_t debug = 0);
    ~FilterMessage();
    FilterMessage(const FilterMessage &) = delete;
    FilterMessage &operator=(const FilterMessage &) = delete;

    mm_context *context() { return ctx_.get(); }
    // The message's size in bytes, as the size test computes it with
    // block_size 1.
    int32_t size() const { return ctx_->mm_message_size.bytes + ctx_->mm_header_size.bytes; }

  private:
    std::unique_ptr<mm_context> ctx_;
};

}  // namespace vorl::test

#endif
