/*
 * Turns a client's credentials into a user name with read and notify rights, using password, token
 * and ACL files. Each file is read whole, parsed into a fresh container and moved into the member
 * only when all of it was good, so a faulty file never leaves half its content behind. For a
 * connection, on_access() calls decide(), which settles on one kind of credential and has
 * grantFor() or anonymousGrant() add the rights. load() has to succeed before connections are
 * served: until an ACL has been read, m_hasAcl is false and a grant carries all rights.
 */
#include "access_files.h"

#include "glib_ptr.h"

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qorud {

namespace {

// A bearer token shorter than this is guessed too easily.
constexpr size_t kMinTokenLength = 16;

// Where "user *" gives its rights, and the name of a client without credentials.
constexpr std::string_view kEveryone = "*";
constexpr const char* kAnonymous = "anonymous";

// Verified against when a user is unknown and no user is known either (a SHA-512 crypt setting).
const std::string kUnknownUserHash =
    "$6$qorudnobody$V4F9tQKp8h3u5yF0J8m2c1kq7Qy9m0VZb6x2T4Gf3Lr8Zy1sWn0Dc5Xe7Hj9Ku2Ma4Pb6Qc8Rd0Se2Tf4Ug6Vh";

// Compares two texts in a time that depends on their lengths only.
bool sameText(std::string_view a, std::string_view b)
{
    // Starting at 1 for unequal lengths keeps "ab" from equalling "ab" followed by a zero byte,
    // since the loop pads the shorter text with zeros.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    size_t length = std::max(a.size(), b.size());
    // Runs to the end of the longer text and gathers differences with OR; an early return would
    // make the time depend on where the texts first differ.
    for (size_t i = 0; i < length; ++i)
        differ |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return differ == 0;
}

std::string_view trim(std::string_view text)
{
    // "\r" is included so that files with CRLF line ends read the same as those with LF.
    constexpr std::string_view kBlank = " \t\r";
    size_t start = text.find_first_not_of(kBlank);
    // A text of blanks only has to leave here, because substr() throws for a start of npos.
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

// Calls `line(number, text)` for each line of `text` that is neither blank nor a comment; stops
// at the first that returns false.
template <typename Line> bool eachLine(std::string_view text, Line line)
{
    unsigned number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++number;
        size_t end = text.find('\n');
        std::string_view current = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "#" starts a comment only as the first character that is not blank; later in a line it
        // belongs to the value.
        if (current.empty() || current.front() == '#')
            continue;
        if (!line(number, current))
            return false;
    }
    return true;
}

std::string where(const std::string& name, unsigned line)
{
    return name + ":" + std::to_string(line) + ": ";
}

// Lines of "user:value" with neither empty; `what` names the value in a message.
bool parseUserLines(std::string_view text, const std::string& name, std::map<std::string, std::string>& out,
                    std::string& error, const char* what, size_t minLength)
{
    std::map<std::string, std::string> read;
    bool ok = eachLine(text, [&](unsigned number, std::string_view line) {
        // The first colon splits the line, so a value may contain colons and a user name may not.
        // The line is already trimmed, so a colon beyond position 0 leaves a name that is not
        // empty.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            error = where(name, number) + "not a line of user:" + what;
            return false;
        }
        std::string user(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (value.empty() || value.size() < minLength) {
            error = where(name, number) + what + " of user '" + user + "' is "
                + (value.empty() ? "empty" : "shorter than " + std::to_string(minLength) + " characters");
            return false;
        }
        // emplace() does not overwrite, so a second line for a user is reported instead of
        // silently replacing the first.
        if (!read.emplace(user, value).second) {
            error = where(name, number) + "user '" + user + "' is given twice";
            return false;
        }
        return true;
    });
    if (!ok)
        return false;
    out = std::move(read);
    return true;
}

bool readFile(const std::string& file, std::string& text, std::string& error)
{
    qoru::GUniqueOut<char> contents;
    gsize length = 0;
    qoru::GUniqueOut<GError> problem;
    if (!g_file_get_contents(file.c_str(), &contents.out(), &length, &problem.out())) {
        error = problem->message;
        return false;
    }
    text.assign(contents.get(), length);
    return true;
}

// The name of the user with id `uid`, or empty.
std::string userName(uid_t uid)
{
    // sysconf() gives -1 when the system names no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry = {};
    passwd* found = nullptr;
    // getpwuid_r() returns 0 for a uid that has no entry as well, and only a null `found` tells
    // the two apart.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    // pw_name points into `buffer`, so it is copied into the returned string before the buffer
    // goes.
    return found->pw_name;
}

// Every right there is.
const Rights kAllRights = {{"*"}, {"*"}};

// Rights only add up: nothing is removed, and a topic in both lists appears twice.
void addRights(Rights& to, const Rights& rights)
{
    to.read.insert(to.read.end(), rights.read.begin(), rights.read.end());
    to.notify.insert(to.notify.end(), rights.notify.begin(), rights.notify.end());
}

} // namespace

bool parsePasswordFile(std::string_view text, const std::string& name, std::map<std::string, std::string>& out,
                       std::string& error)
{
    // Only an empty hash is refused here; its form is not checked until a password is verified
    // against it.
    return parseUserLines(text, name, out, error, "hash", 1);
}

bool parseTokenFile(std::string_view text, const std::string& name, std::map<std::string, std::string>& out,
                    std::string& error)
{
    return parseUserLines(text, name, out, error, "token", kMinTokenLength);
}

bool parseAclFile(std::string_view text, const std::string& name, Acl& out, std::string& error)
{
    Acl read;
    // `current` is where read and notify lines go. It stays valid while users are added, because a
    // std::map does not move its elements.
    Rights* current = &read.anonymous;
    bool ok = eachLine(text, [&](unsigned number, std::string_view line) {
        // Splits at the first blank, so an argument keeps any blanks inside it; a keyword alone
        // gets an empty argument and is refused below.
        size_t blank = line.find_first_of(" \t");
        std::string_view keyword = line.substr(0, blank);
        std::string argument(blank == std::string_view::npos ? std::string_view() : trim(line.substr(blank)));
        if (keyword != "user" && keyword != "read" && keyword != "notify") {
            error = where(name, number) + "unknown line '" + std::string(line) + "' (user, read and notify are known)";
            return false;
        }
        if (argument.empty()) {
            error = where(name, number) + "'" + std::string(keyword) + "' without its argument";
            return false;
        }
        // A second "user alice" line finds the existing entry again, so the lines after it add to
        // her earlier rights.
        if (keyword == "user")
            current = argument == kEveryone ? &read.everyone : &read.users[argument];
        else if (keyword == "read")
            current->read.push_back(argument);
        else
            current->notify.push_back(argument);
        return true;
    });
    if (!ok)
        return false;
    out = std::move(read);
    return true;
}

bool passwordMatches(const std::string& password, const std::string& hash)
{
    // On the heap because crypt_data is tens of kilobytes large; make_unique also zeroes it, as
    // libcrypt wants before first use.
    auto data = std::make_unique<crypt_data>();
    // The stored hash serves as the setting: libcrypt takes method and salt from its start, so the
    // right password reproduces the whole text.
    const char* made = crypt_rn(password.c_str(), hash.c_str(), data.get(), int(sizeof *data));
    // A hash that libcrypt cannot read (a locked "!" or "*" entry) matches no password.
    bool matches = made && made[0] != '*' && sameText(made, hash);
    // `made` points into this block, so the comparison has to be finished before it is
    // overwritten.
    std::memset(data.get(), 0, sizeof *data);
    return matches;
}

AccessFiles::AccessFiles(AccessPaths paths)
    : m_paths(std::move(paths))
{
}

bool AccessFiles::loadPasswords(std::string& error)
{
    std::string text;
    // Without a path the map stays empty and this counts as success, so every password login then
    // meets an unknown user.
    if (m_paths.passwordFile.empty())
        return true;
    if (!readFile(m_paths.passwordFile, text, error))
        return false;
    return parsePasswordFile(text, m_paths.passwordFile, m_passwords, error);
}

bool AccessFiles::loadTokens(std::string& error)
{
    std::string text;
    if (m_paths.tokenFile.empty())
        return true;
    if (!readFile(m_paths.tokenFile, text, error))
        return false;
    return parseTokenFile(text, m_paths.tokenFile, m_tokens, error);
}

bool AccessFiles::loadAcl(std::string& error)
{
    std::string text;
    if (m_paths.aclFile.empty())
        return true;
    if (!readFile(m_paths.aclFile, text, error) || !parseAclFile(text, m_paths.aclFile, m_acl, error))
        return false;
    // Set only after a good parse and never cleared, so a failed reload leaves the earlier ACL in
    // force.
    m_hasAcl = true;
    return true;
}

bool AccessFiles::load(std::string& error)
{
    return loadPasswords(error) && loadTokens(error) && loadAcl(error);
}

void AccessFiles::reload()
{
    struct Step {
        const std::string& file;
        bool (AccessFiles::*load)(std::string&);
    };
    // The files are independent here: a failure in one is logged and the next is still read,
    // whereas load() stops at the first.
    for (const Step& step :
         {Step{m_paths.passwordFile, &AccessFiles::loadPasswords}, Step{m_paths.tokenFile, &AccessFiles::loadTokens},
          Step{m_paths.aclFile, &AccessFiles::loadAcl}}) {
        // The load functions accept an empty path too; skipping it here avoids logging a reload of
        // a file that was never named.
        if (step.file.empty())
            continue;
        std::string error;
        if ((this->*step.load)(error))
            g_info("reloaded %s", step.file.c_str());
        else
            g_warning("cannot reload %s, keeping what was read before: %s", step.file.c_str(), error.c_str());
    }
}

bool AccessFiles::asksForCredentials() const
{
    // Goes by what is configured, not by what was read: a password file without a single user
    // still counts. Unix-domain peers do not.
    return !m_paths.passwordFile.empty() || !m_paths.tokenFile.empty() || m_paths.clientCertificates;
}

Grant AccessFiles::grantFor(const std::string& user) const
{
    Grant grant{user, {}};
    if (!m_hasAcl) {
        grant.rights = kAllRights;
        return grant;
    }
    if (auto it = m_acl.users.find(user); it != m_acl.users.end())
        addRights(grant.rights, it->second);
    addRights(grant.rights, m_acl.everyone);
    return grant;
}

std::optional<Grant> AccessFiles::anonymousGrant() const
{
    // Without credentials asked for, anyone who reaches qorud is served (it listens only on this
    // machine unless told --allow-anonymous); with them, only when --allow-anonymous says so.
    if (asksForCredentials() && !m_paths.allowAnonymous)
        return std::nullopt;
    // The "user *" rights are not added for anonymous clients. An ACL with no lines before its
    // first "user" gives them a grant with empty rights, which is still a grant.
    return Grant{kAnonymous, m_hasAcl ? m_acl.anonymous : kAllRights};
}

std::string AccessFiles::userOfToken(const std::string& token) const
{
    // Every token is compared, whichever matches.
    std::string found;
    for (const auto& [user, known] : m_tokens) {
        // sameText() stands left of && so that it runs even after a match. If two users share a
        // token, the first in name order is taken.
        if (sameText(token, known) && found.empty())
            found = user;
    }
    return found;
}

std::optional<Grant> AccessFiles::decide(const qoru_credentials& credentials) const
{
    const char* peer = credentials.peer ? credentials.peer : "unknown";
    // The first kind of credential present decides alone: a wrong password does not fall through
    // to the certificate, the Unix peer or anonymous access. A user name takes precedence over a
    // token.
    if (credentials.user || credentials.token) {
        // A password or a token from another machine over plain ws:// has crossed the network in
        // the clear: refused, so that the client's operator notices, unless told otherwise.
        if (!credentials.secure && !credentials.loopback && !m_paths.allowPlainAuth) {
            g_message("credentials from %s over plain ws:// refused (use wss://, or --allow-plain-auth)", peer);
            return std::nullopt;
        }
        if (credentials.user) {
            auto it = m_passwords.find(credentials.user);
            bool known = it != m_passwords.end();
            // An unknown user costs a hash of the same kind as a known one.
            const std::string& hash =
                known ? it->second : (m_passwords.empty() ? kUnknownUserHash : m_passwords.begin()->second);
            // Hashing runs before `known` is looked at, so that both cases do the same work; a
            // missing password is checked as an empty one.
            bool matches = passwordMatches(credentials.password ? credentials.password : "", hash);
            return known && matches ? std::optional(grantFor(credentials.user)) : std::nullopt;
        }
        std::string user = m_tokens.empty() ? std::string() : userOfToken(credentials.token);
        return user.empty() ? std::nullopt : std::optional(grantFor(user));
    }
    if (credentials.cert_subject) {
        // The CN names the user; a certificate without one names nobody.
        if (!m_paths.clientCertificates || !credentials.cert_common_name || !*credentials.cert_common_name)
            return std::nullopt;
        return grantFor(credentials.cert_common_name);
    }
    if (credentials.unix_peer) {
        std::string user = userName(uid_t(credentials.uid));
        // A uid without an account name is treated as a client without credentials, not refused
        // outright.
        if (!user.empty())
            return grantFor(user);
    }
    return anonymousGrant();
}

qoru_principal* AccessFiles::on_access(void* self, const qoru_credentials* credentials)
{
    // `self` must have been registered as a pointer to AccessFiles, as the cast from void* cannot
    // check it, and `credentials` must not be null.
    std::optional<Grant> grant = static_cast<const AccessFiles*>(self)->decide(*credentials);
    if (!grant)
        return nullptr;
    qoru_principal* principal = qoru_principal_new(grant->user.c_str());
    for (const std::string& topic : grant->rights.read)
        qoru_principal_add_read(principal, topic.c_str());
    for (const std::string& function : grant->rights.notify)
        qoru_principal_add_notify(principal, function.c_str());
    return principal;
}

} // namespace qorud
