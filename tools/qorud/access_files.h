// qorud's access from files an operator knows: a password file of crypt(3) hashes, a token file,
// an ACL in the manner of Mosquitto's acl_file, client certificates (their CN is the user) and
// Unix-domain peers (the user name of their uid). The parsers are pure; AccessFiles holds what
// they read, reloads it, and answers the library's access callback.
//
//   password file          token file                       ACL file
//   alice:$6$salt$hash     bob:3q2+7w1c9f0ad1b4e8c7a6f5     user alice
//   # comments, blanks     (16 characters at least)          read tns1:Device/Trigger/*
//                                                            notify qoru:notify
//                                                            user *
//                                                            read tns1:Device/Status
//
// ACL lines before the first "user" line give the rights of clients without credentials (where
// they may connect at all); "user *" lines add rights to every user who logged in. Without an ACL
// file, a user who logged in may read and notify everything.
#pragma once

#include <qoru/qoru.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorud {

struct Rights {
    std::vector<std::string> read;
    std::vector<std::string> notify;
};

// Who a client is, and its rights.
struct Grant {
    std::string user;
    Rights rights;
};

struct Acl {
    Rights anonymous; // lines before the first "user" line
    Rights everyone;  // "user *"
    std::map<std::string, Rights> users;
};

// Each reads the whole text of file `name` (for the messages, "FILE:LINE: why"); on a fault
// returns false with `error` set and `out` as it was.
bool parsePasswordFile(std::string_view text, const std::string& name, std::map<std::string, std::string>& out,
                       std::string& error);
bool parseTokenFile(std::string_view text, const std::string& name, std::map<std::string, std::string>& out,
                    std::string& error);
bool parseAclFile(std::string_view text, const std::string& name, Acl& out, std::string& error);

// Whether `password` is the one that crypt(3) hash `hash` was made from; compared in constant time.
bool passwordMatches(const std::string& password, const std::string& hash);

struct AccessPaths {
    std::string passwordFile;
    std::string tokenFile;
    std::string aclFile;
    bool clientCertificates = false; // --client-ca: the CN of a verified certificate is the user
    bool allowAnonymous = false;     // clients without credentials may connect
    bool allowPlainAuth = false;     // passwords and tokens from other machines over plain ws://
};

class AccessFiles {
public:
    explicit AccessFiles(AccessPaths paths);

    // Reads every file; false with `error` on the first that cannot be used (start-up).
    bool load(std::string& error);
    // Reads every file again (SIGHUP); one that cannot be used keeps what was read of it before,
    // and a warning says why. New connections see the result.
    void reload();

    // Whether any credential is asked for at all.
    bool asksForCredentials() const;

    // The library's access callback: `self` is an AccessFiles.
    static qoru_principal* on_access(void* self, const qoru_credentials* credentials);

    // The decision of on_access: whom the credentials name, with the rights, or nothing.
    std::optional<Grant> decide(const qoru_credentials& credentials) const;

private:
    bool loadPasswords(std::string& error);
    bool loadTokens(std::string& error);
    bool loadAcl(std::string& error);
    Grant grantFor(const std::string& user) const;
    std::optional<Grant> anonymousGrant() const;
    std::string userOfToken(const std::string& token) const;

    AccessPaths m_paths;
    std::map<std::string, std::string> m_passwords; // user -> crypt hash
    std::map<std::string, std::string> m_tokens;    // user -> token
    Acl m_acl;
    bool m_hasAcl = false;
};

} // namespace qorud
