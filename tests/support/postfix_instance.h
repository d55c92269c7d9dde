// postfix_instance.h - a private Postfix smtpd (Debian's postfix package,
// found at run time) for the tests that deliver to it: STARTTLS, and AUTH
// through Cyrus SASL over a password database of the test's own.
//
// The tree, /tmp/vorl-pfx-XXXXXX (mode 0755, so that the postfix account
// reaches it): conf/main.cf and conf/master.cf; conf/sasl/smtpd.conf (the
// SASL options of smtpd, where both cyrus_sasl_config_path and Debian's
// build look) with the sasldb conf/sasl/sasldb2 that saslpasswd2 writes
// (owned by the postfix account, which reads it); conf/cert.pem and
// conf/key.pem, a certificate made by openssl req; queue/; data/ (owned by
// the postfix account); maillog, where the instance logs through its own
// postlogd, never to the machine's system log; master.out, the master's
// own output.  The machine's /etc/postfix/main.cf and system services are
// never touched: every program is given the configuration directory.
//
// The only network service is smtpd on 127.0.0.1:port.  It offers
// STARTTLS, and AUTH with the mechanisms of mech_list (after STARTTLS
// only, with tls_auth_only); users log in as user@hostname (the SASL
// realm is the host name).  It relays for authenticated clients only:
// every recipient of an unauthenticated client is refused, so an
// accepted message shows a login.  Nothing is delivered anywhere: every
// transport is discard.
//
// The master runs in the foreground as the test's child (master -d) and
// is stopped by its pid (the kit's Peer: SIGTERM to its process group,
// SIGKILL after the grace period); it also ends by itself after
// kLifetime seconds (master -e), so that a test killed before it could
// stop it leaves no instance running.
//
// Interface: PostfixInstance::missing() names what this machine lacks to
// run one ("" when nothing); start() lays the tree out and starts the
// master, waiting until the port accepts ("" or what failed, with the
// last log line); log() the maillog so far; wait_log(text) polls the
// maillog until it holds text (the instance logs asynchronously).  The
// destructor stops the master and removes the tree.
#ifndef VORL_TESTS_SUPPORT_POSTFIX_INSTANCE_H
#define VORL_TESTS_SUPPORT_POSTFIX_INSTANCE_H

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/testkit.h"

namespace vorl::test {

struct PostfixSetup {
    int port = 0;
    std::string hostname = "postfix.test";
    std::string user, password;  // the one account of the sasldb
    std::string mech_list = "CRAM-MD5 DIGEST-MD5";
    bool tls_auth_only = true;  // AUTH offered only after STARTTLS
};

class PostfixInstance {
  public:
    static constexpr const char *kMaster = "/usr/lib/postfix/sbin/master";
    static constexpr const char *kPostfix = "/usr/sbin/postfix";
    static constexpr const char *kSaslpasswd = "/usr/sbin/saslpasswd2";
    static constexpr int kLifetime = 120;

    static std::string missing() {
        if (access(kMaster, X_OK) != 0 || access(kPostfix, X_OK) != 0)
            return "Postfix (Debian package postfix)";
        if (access(kSaslpasswd, X_OK) != 0) return "saslpasswd2 (Debian package sasl2-bin)";
        if (access("/usr/lib/x86_64-linux-gnu/sasl2/libsasldb.so", R_OK) != 0)
            return "the sasldb plug-in (Debian package libsasl2-modules-db)";
        if (access("/usr/lib/x86_64-linux-gnu/sasl2/libcrammd5.so", R_OK) != 0)
            return "the CRAM-MD5 plug-in (Debian package libsasl2-modules)";
        if (getpwnam("postfix") == nullptr || getgrnam("postdrop") == nullptr)
            return "the postfix account and postdrop group";
        if (geteuid() != 0) return "root (a Postfix master runs as root)";
        return "";
    }

    explicit PostfixInstance(PostfixSetup setup) : setup_(std::move(setup)) {}
    ~PostfixInstance() {
        master_.reset();  // stops it
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    PostfixInstance(const PostfixInstance &) = delete;
    PostfixInstance &operator=(const PostfixInstance &) = delete;

    const std::string &root() const { return root_; }
    std::string conf() const { return root_ + "/conf"; }
    std::string log() const { return read_file(root_ + "/maillog"); }
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }

    std::string start() {
        std::string templ = "/tmp/vorl-pfx-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
        root_ = templ;
        chmod(root_.c_str(), 0755);
        const passwd *owner = getpwnam("postfix");
        if (owner == nullptr) return "no postfix account";
        for (const char *d : {"/conf/sasl", "/queue", "/data"}) std::filesystem::create_directories(root_ + d);
        if (chown((root_ + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) return "cannot chown data/";
        if (std::string why = make_certificate(); !why.empty()) return why;
        if (std::string why = make_sasldb(owner); !why.empty()) return why;
        write(conf() + "/sasl/smtpd.conf", "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: " +
                                               conf() + "/sasl/sasldb2\nmech_list: " + setup_.mech_list + "\n");
        write(conf() + "/main.cf", main_cf());
        write(conf() + "/master.cf", master_cf());
        int status = -1;
        const std::string out = run_command(std::string(kPostfix) + " -c " + conf() + " check 2>&1", &status);
        if (status != 0) return "postfix check failed: " + out;
        const std::vector<std::string> argv = {kMaster, "-c", conf(), "-d", "-e", std::to_string(kLifetime)};
        master_ = std::make_unique<Peer>(argv, root_ + "/master.out");
        if (!master_->wait_port(setup_.port, std::chrono::seconds(20)))
            return "the private Postfix did not listen on port " + std::to_string(setup_.port) + ": " +
                   read_file(root_ + "/master.out") + last_log_line();
        return "";
    }

  private:
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string make_certificate() const {
        int status = -1;
        const std::string out = run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                                                setup_.hostname + " -keyout " + conf() + "/key.pem -out " +
                                                conf() + "/cert.pem 2>&1",
                                            &status);
        if (status != 0) return "openssl req failed: " + out;
        chmod((conf() + "/key.pem").c_str(), 0644);  // smtpd reads it as the postfix account
        return "";
    }

    std::string make_sasldb(const passwd *owner) const {
        const std::string db = conf() + "/sasl/sasldb2";
        int status = -1;
        const std::string out = run_command("printf %s '" + setup_.password + "' | " + kSaslpasswd + " -p -c -f " +
                                                db + " -u " + setup_.hostname + " '" + setup_.user + "' 2>&1",
                                            &status);
        if (status != 0) return "saslpasswd2 failed: " + out;
        if (chown(db.c_str(), owner->pw_uid, owner->pw_gid) != 0) return "cannot chown the sasldb";
        return "";
    }

    std::string main_cf() const {
        const std::string &r = root_, &h = setup_.hostname;
        return "compatibility_level = 3.6\n"
               "queue_directory = " + r + "/queue\n"
               "data_directory = " + r + "/data\n"
               "command_directory = /usr/sbin\n"
               "daemon_directory = /usr/lib/postfix/sbin\n"
               "shlib_directory = /usr/lib/postfix\n"
               "meta_directory = /etc/postfix\n"
               "mail_owner = postfix\n"
               "setgid_group = postdrop\n"
               "maillog_file = " + r + "/maillog\n"
               "maillog_file_prefixes = " + r + "\n"
               "myhostname = " + h + "\nmydomain = " + h + "\nmyorigin = " + h + "\n"
               "mydestination =\n"
               "inet_interfaces = loopback-only\n"
               "inet_protocols = ipv4\n"
               "mynetworks =\n"
               "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
               "default_transport = discard:test\nrelay_transport = discard:test\nlocal_transport = discard:test\n"
               "smtpd_banner = " + h + " ESMTP\n"
               "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
               "smtpd_recipient_restrictions =\n"
               "biff = no\n"
               "smtpd_sasl_auth_enable = yes\n"
               "smtpd_sasl_type = cyrus\n"
               "smtpd_sasl_path = smtpd\n"
               "cyrus_sasl_config_path = " + conf() + "/sasl\n"
               "smtpd_sasl_local_domain = " + h + "\n"
               "smtpd_sasl_security_options = noanonymous\n"
               "smtpd_tls_security_level = may\n"
               "smtpd_tls_cert_file = " + conf() + "/cert.pem\n"
               "smtpd_tls_key_file = " + conf() + "/key.pem\n"
               "smtpd_tls_loglevel = 1\n"
               "smtpd_tls_auth_only = " + (setup_.tls_auth_only ? "yes" : "no") + "\n";
    }

    std::string master_cf() const {
        return "127.0.0.1:" + std::to_string(setup_.port) + " inet n - n - - smtpd\n"
               "cleanup   unix n - n - 0 cleanup\n"
               "qmgr      unix n - n 300 1 qmgr\n"
               "rewrite   unix - - n - - trivial-rewrite\n"
               "bounce    unix - - n - 0 bounce\n"
               "defer     unix - - n - 0 bounce\n"
               "trace     unix - - n - 0 bounce\n"
               "verify    unix - - n - 1 verify\n"
               "proxymap  unix - - n - - proxymap\n"
               "error     unix - - n - - error\n"
               "retry     unix - - n - - error\n"
               "discard   unix - - n - - discard\n"
               "anvil     unix - - n - 1 anvil\n"
               "scache    unix - - n - 1 scache\n"
               "tlsmgr    unix - - n 1000? 1 tlsmgr\n"
               "postlog   unix-dgram n - n - 1 postlogd\n";
    }

    std::string last_log_line() const {
        std::string text = log();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }

    PostfixSetup setup_;
    std::string root_;
    std::unique_ptr<Peer> master_;
};

}  // namespace vorl::test

#endif
