// dump_mark.h - whether the socket callbacks' dumps must hide what they
// carry.
//
// The callbacks get only the connection handle, not the session.  The
// line layer marks the calling thread for the length of each callback
// call made while the session's smtp_auth_exchange is set; the callbacks'
// dumps and lines then show eight asterisks in place of the bytes.
#ifndef VORL_SRC_SMTP_DUMP_MARK_H
#define VORL_SRC_SMTP_DUMP_MARK_H

namespace vorl::smtp {

inline thread_local bool dump_hidden = false;

// Marks the thread for one callback call; the mark before it comes back.
class HiddenDump {
  public:
    explicit HiddenDump(bool hide) : saved_(dump_hidden) { dump_hidden = hide; }
    ~HiddenDump() { dump_hidden = saved_; }
    HiddenDump(const HiddenDump &) = delete;
    HiddenDump &operator=(const HiddenDump &) = delete;

  private:
    bool saved_;
};

// What a dump shows in place of hidden bytes.
constexpr const char *kHidden = "********";

}  // namespace vorl::smtp

#endif
